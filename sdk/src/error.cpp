/*
 * Turns the SDK's errc values into std::error_code objects of one shared category, and builds the
 * exception whose message joins the category's words with the caller's text.
 */
#include <oru_sdk/error.h>

namespace zelko {
namespace oru_sdk {

namespace {
class OruErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "oru_sdk"; }
  std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::ok: return "Success";
      case errc::not_found: return "Node not found";
      case errc::parent_not_found: return "Parent node not found";
      case errc::invalid_path: return "Invalid node path";
      case errc::permission_denied: return "Permission denied";
      case errc::action_failed: return "Action failed";
      case errc::not_an_action: return "Node has no action";
      case errc::injected_fault: return "Injected fault";
      case errc::timeout: return "Timed out";
      case errc::invalid_argument: return "Invalid argument";
      case errc::variant_type: return "Variant type error";
      case errc::store_format: return "Store format error";
      case errc::busy: return "Link busy";
    }
    // Reached by any number outside the cases, since a code can be made from any int.
    return "Unknown error";
  }
};
}  // namespace

// Error codes compare their category by address, so every code has to refer to this single static
// object; it is built on first use, which the language makes thread-safe.
const std::error_category& oru_error_category() {
  static const OruErrorCategory category;
  return category;
}

std::error_code make_oru_error(int code) { return std::error_code(code, oru_error_category()); }
std::error_code make_oru_error(errc code) { return make_oru_error(static_cast<int>(code)); }

// std::system_error composes what() in its own way; ours is exactly the category's
// message for the code, ": " and the text.
exception::exception(std::error_code ec, const std::string& text)
    : std::system_error(ec, text), text_(text), what_(ec.category().message(ec.value()) + ": " + text) {}

// Delegates so that what_ is composed in one place: errc::timeout in this category with the text
// "read" gives "Timed out: read".
exception::exception(int code, const std::error_category& category, const std::string& text)
    : exception(std::error_code(code, category), text) {}

}  // namespace oru_sdk
}  // namespace zelko
