#pragma once
// How long any test or benchmark waits for a condition before it gives up. Generous: a
// sanitizer build on a busy machine starts, connects and answers slowly, and a wait ends
// as soon as its condition holds, so only a failing wait ever takes this long.

#include <chrono>

namespace modbus_test {

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(60);

}  // namespace modbus_test
