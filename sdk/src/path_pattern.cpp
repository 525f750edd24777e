// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex compiler when
// built with AddressSanitizer; std::regex is instantiated in this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <oru_sdk/path_pattern.h>

#include <regex>

#include <oru_sdk/error.h>

namespace zelko {
namespace oru_sdk {

struct PathPattern::Compiled {
  std::regex re;
};

PathPattern::PathPattern(const std::string& expression) : expression_(expression) {
  auto compiled = std::make_shared<Compiled>();
  try {
    compiled->re = std::regex(expression);
  } catch (const std::regex_error& e) {
    throw exception(make_oru_error(errc::invalid_argument), "invalid path pattern '" + expression + "': " + e.what());
  }
  compiled_ = std::move(compiled);
}

bool PathPattern::matches(const std::string& text) const { return std::regex_match(text, compiled_->re); }

}  // namespace oru_sdk
}  // namespace zelko
