#pragma once
// How long any test or benchmark waits for a condition before it gives up: the test
// harness's one deadline.

#include <chrono>

#include "sdk/testing/include/oru_sdk/testing/deadline.h"

namespace modbus_test {

constexpr std::chrono::milliseconds kDeadline = zelko::oru_sdk::testing::kDeadline;

}  // namespace modbus_test
