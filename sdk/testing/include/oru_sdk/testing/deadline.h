#pragma once
// How long a test waits for a condition before it gives up: the harness's waits, and
// through tests/support/deadline.h every other wait of the tests and benchmarks.
// Generous: a sanitizer build on a busy machine starts, connects and answers slowly,
// and a wait ends as soon as its condition holds, so only a failing wait ever takes
// this long.

#include <chrono>

namespace zelko {
namespace oru_sdk {
namespace testing {

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(60);

}  // namespace testing
}  // namespace oru_sdk
}  // namespace zelko
