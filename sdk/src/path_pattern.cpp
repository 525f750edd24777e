// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex compiler when
// built with AddressSanitizer; std::regex is instantiated in this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <oru_sdk/path_pattern.h>

#include <array>
#include <cctype>
#include <regex>
#include <vector>

#include <oru_sdk/error.h>

namespace zelko {
namespace oru_sdk {

namespace {

// The common patterns (literal text, ".", classes, "*", "+", "?", anchors at the ends)
// are matched by a state-set walk over the text: no recursion, time in proportion to
// the text's length times the pattern's. std::regex recurses once per character and
// overflows the stack on long node paths, which come from outside (a name of any size).
// Patterns outside that subset (groups, alternatives, counted repeats, back references)
// are matched by std::regex.
class SimplePattern {
 public:
  // False when `expression` uses anything outside the subset.
  bool Compile(const std::string& expression) {
    size_t i = 0;
    const size_t n = expression.size();
    if (i < n && expression[i] == '^') ++i;
    while (i < n) {
      const char c = expression[i];
      if (c == '$' && i + 1 == n) break;
      Element element;
      if (c == '.') {
        element.set.fill(true);
        element.set['\n'] = element.set['\r'] = false;
        ++i;
      } else if (c == '[') {
        if (!ParseClass(expression, i, element.set)) return false;
      } else if (c == '\\') {
        if (i + 1 >= n || !ParseEscape(expression[i + 1], element.set)) return false;
        i += 2;
      } else if (std::string("()|{}^$*+?]").find(c) != std::string::npos) {
        return false;
      } else {
        element.set[static_cast<unsigned char>(c)] = true;
        ++i;
      }
      char quantifier = 0;
      if (i < n && (expression[i] == '*' || expression[i] == '+' || expression[i] == '?')) {
        quantifier = expression[i++];
        if (i < n && expression[i] == '?') ++i;  // a lazy repeat matches the same whole texts
        if (i < n && (expression[i] == '*' || expression[i] == '+' || expression[i] == '?')) return false;
      }
      if (quantifier == '+') {  // x+ is x followed by x*
        elements_.push_back(element);
        quantifier = '*';
      }
      element.repeat = quantifier == '*';
      element.optional = quantifier == '*' || quantifier == '?';
      elements_.push_back(element);
    }
    return true;
  }

  bool Matches(const std::string& text) const {
    const size_t m = elements_.size();
    std::vector<char> current(m + 1, 0), next(m + 1, 0);
    current[0] = 1;
    Close(current);
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      std::fill(next.begin(), next.end(), 0);
      bool any = false;
      for (size_t i = 0; i < m; ++i) {
        if (!current[i] || !elements_[i].set[c]) continue;
        next[elements_[i].repeat ? i : i + 1] = 1;
        any = true;
      }
      if (!any) return false;
      Close(next);
      current.swap(next);
    }
    return current[m] != 0;
  }

 private:
  struct Element {
    std::array<bool, 256> set{};
    bool repeat = false;    // "*": stays on the element after a match
    bool optional = false;  // "*" or "?": may be passed by without a match
  };

  // Adds the states reached by passing optional elements.
  void Close(std::vector<char>& states) const {
    for (size_t i = 0; i < elements_.size(); ++i) {
      if (states[i] && elements_[i].optional) states[i + 1] = 1;
    }
  }

  static bool ParseEscape(char e, std::array<bool, 256>& set) {
    const auto add = [&set](int (*test)(int), bool negate) {
      for (int c = 0; c < 256; ++c) {
        const bool in = c < 128 && test(c) != 0;
        if (in != negate) set[c] = true;
      }
    };
    switch (e) {
      case 'd': add([](int c) { return std::isdigit(c); }, false); return true;
      case 'D': add([](int c) { return std::isdigit(c); }, true); return true;
      case 'w': add([](int c) { return std::isalnum(c) || c == '_' ? 1 : 0; }, false); return true;
      case 'W': add([](int c) { return std::isalnum(c) || c == '_' ? 1 : 0; }, true); return true;
      case 's': add([](int c) { return std::isspace(c); }, false); return true;
      case 'S': add([](int c) { return std::isspace(c); }, true); return true;
      case 'n': set['\n'] = true; return true;
      case 't': set['\t'] = true; return true;
      case 'r': set['\r'] = true; return true;
      case 'f': set['\f'] = true; return true;
      case 'v': set['\v'] = true; return true;
      default:
        // Any other letter or digit has a meaning of its own (\b, \x41, \1, ...).
        if (std::isalnum(static_cast<unsigned char>(e))) return false;
        set[static_cast<unsigned char>(e)] = true;
        return true;
    }
  }

  // "[...]" with ranges, a leading "^" and escapes; `i` ends after the "]".
  static bool ParseClass(const std::string& expression, size_t& i, std::array<bool, 256>& set) {
    const size_t n = expression.size();
    ++i;
    bool negate = false;
    if (i < n && expression[i] == '^') {
      negate = true;
      ++i;
    }
    std::array<bool, 256> members{};
    bool first = true;
    while (i < n && (expression[i] != ']' || first)) {
      if (expression[i] == ']' || expression[i] == '[') return false;  // leave the odd forms to std::regex
      first = false;
      int low;
      if (expression[i] == '\\') {
        if (i + 1 >= n) return false;
        std::array<bool, 256> escaped{};
        if (!ParseEscape(expression[i + 1], escaped)) return false;
        i += 2;
        int count = 0;
        for (int c = 0; c < 256; ++c) count += escaped[c] ? 1 : 0;
        if (count != 1) {  // a class escape such as \d: no range from it
          for (int c = 0; c < 256; ++c) members[c] = members[c] || escaped[c];
          continue;
        }
        low = 0;
        while (!escaped[low]) ++low;
      } else {
        low = static_cast<unsigned char>(expression[i++]);
      }
      int high = low;
      if (i + 1 < n && expression[i] == '-' && expression[i + 1] != ']') {
        if (expression[i + 1] == '\\' || expression[i + 1] == '[') return false;
        high = static_cast<unsigned char>(expression[i + 1]);
        i += 2;
        if (high < low) return false;
      }
      for (int c = low; c <= high; ++c) members[c] = true;
    }
    if (i >= n) return false;  // no closing "]"
    ++i;
    for (int c = 0; c < 256; ++c) set[c] = members[c] != negate;
    return true;
  }

  std::vector<Element> elements_;
};

}  // namespace

struct PathPattern::Compiled {
  std::regex re;
  bool simple = false;
  SimplePattern pattern;
};

PathPattern::PathPattern(const std::string& expression) : expression_(expression) {
  auto compiled = std::make_shared<Compiled>();
  try {
    // Compiled in every case: an expression that std::regex refuses is refused alike.
    compiled->re = std::regex(expression);
  } catch (const std::regex_error& e) {
    throw exception(make_oru_error(errc::invalid_argument), "invalid path pattern '" + expression + "': " + e.what());
  }
  compiled->simple = compiled->pattern.Compile(expression);
  compiled_ = std::move(compiled);
}

bool PathPattern::matches(const std::string& text) const {
  if (compiled_->simple) return compiled_->pattern.Matches(text);
  return std::regex_match(text, compiled_->re);
}

}  // namespace oru_sdk
}  // namespace zelko
