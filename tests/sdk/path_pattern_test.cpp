// Path patterns: the common forms are matched without recursion, so a node path of any
// length (names come from outside) cannot overflow the stack; every pattern matches
// exactly the texts std::regex matches whole.

// std::regex is the reference here: GCC 12 reports the same false -Wmaybe-uninitialized
// inside libstdc++'s regex compiler under AddressSanitizer as in sdk/src/path_pattern.cpp.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <oru_sdk/path_pattern.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <oru_sdk/error.h>

namespace {

using zelko::oru_sdk::PathPattern;

TEST(PathPattern, MatchesWhatTheRegularExpressionMatchesWhole) {
  const std::vector<std::string> patterns = {
      "^/.+",    "/.*",     ".*PipelineHealthStatus", "/[^/]+/pt\\d",           "/a/.*", "/line/dev",
      "^/a$",    "/a?b*c+", "[a-c-]+",                "\\w+\\.\\s?\\D",     "[\\d.]+", "a.b",
      "/(a|b)/c", "x{2,3}", "a**",                    "/line1/dev1/p/editpoint", "[]a]",  "a+?b",
      "\\/x\\+",
  };
  const std::vector<std::string> texts = {
      "",      "/",       "/a",        "//",     "/a/b",   "/line/dev",  "/c/pt1",    "/c/ptx", "/c/d/pt1",
      "/ab",   "/bbbc",   "/c",        "/acc",   "abc-",   "ab_1. x",    "ab_1.x",    "1.5.",   "a\nb",
      "axb",   "/a/c",    "xxx",       "x",      "]a",     "aab",        "/x+",       "line1/PipelineHealthStatus",
      "/line1/dev1/p/editpoint",
  };
  for (const std::string& p : patterns) {
    const PathPattern pattern(p);
    const std::regex re(p);
    for (const std::string& t : texts) {
      EXPECT_EQ(pattern.matches(t), std::regex_match(t, re)) << "pattern " << p << " text " << t;
    }
  }
}

TEST(PathPattern, LongPathsNeedNoStack) {
  const std::string path = "/" + std::string(1 << 20, 'n');
  EXPECT_TRUE(PathPattern("^/.+").matches(path));
  EXPECT_TRUE(PathPattern(".*n").matches(path));
  EXPECT_FALSE(PathPattern("/[^n]+").matches(path));
  EXPECT_FALSE(PathPattern("^/.+x").matches(path));
}

TEST(PathPattern, InvalidExpressionsAreRefused) {
  for (const char* p : {"([", "[z-a]", "\\"}) {
    EXPECT_THROW(PathPattern{p}, zelko::oru_sdk::exception) << p;
  }
}

}  // namespace
