#pragma once
// Errors of the link SDK: its error category and the exception its calls throw.

#include <string>
#include <system_error>

namespace zelko {
namespace oru_sdk {

// Codes of the SDK's own error category ("oru_sdk").
enum class errc : int {
  ok = 0,
  not_found = 9001,          // the node (or action) addressed does not exist
  parent_not_found = 9002,   // a node was created below a node that does not exist
  invalid_path = 9003,       // empty or malformed node path
  permission_denied = 9004,  // invoker below the action's permission level
  action_failed = 9005,      // the action handler threw or never answered
  not_an_action = 9006,      // invoked node carries no action
  injected_fault = 9010,     // default code of the harness' fault injection
  timeout = 9011,            // a wait ran out of time
  invalid_argument = 9012,   // an argument the call cannot use
  variant_type = 9013,       // a Variant accessed as the wrong kind, or an invalid value
  store_format = 9014,       // a store image that cannot be read
  busy = 9015,               // the link is too busy to take the request now
};

const std::error_category& oru_error_category();
std::error_code make_oru_error(int code);
std::error_code make_oru_error(errc code);

// A std::system_error whose what() is exactly: category.message(code) + ": " + text.
class exception : public std::system_error {
 public:
  exception(std::error_code ec, const std::string& text);
  exception(int code, const std::error_category& category, const std::string& text);

  // The text given at construction, without the category message.
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string text_;
  std::string what_;
};

}  // namespace oru_sdk
}  // namespace zelko

namespace std {
template <>
struct is_error_code_enum<zelko::oru_sdk::errc> : true_type {};
}  // namespace std

namespace zelko {
namespace oru_sdk {
inline std::error_code make_error_code(errc e) { return make_oru_error(e); }
}  // namespace oru_sdk
}  // namespace zelko
