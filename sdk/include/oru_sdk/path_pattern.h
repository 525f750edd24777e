#pragma once
// A regular expression (ECMAScript) matched against whole node-path texts. Used for
// node-created handler patterns and the harness' fault rules.

#include <memory>
#include <string>

namespace zelko {
namespace oru_sdk {

class PathPattern {
 public:
  // Throws exception(errc::invalid_argument) for an expression that does not compile.
  explicit PathPattern(const std::string& expression);
  // True when the whole text matches.
  bool matches(const std::string& text) const;
  const std::string& expression() const { return expression_; }

 private:
  struct Compiled;
  std::string expression_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace oru_sdk
}  // namespace zelko
