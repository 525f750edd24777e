/*
 * Turns the link's two parameter error codes into text through one std::error_category instance;
 * it has to be single because error codes compare categories by address.
 */
#include "model/tavloxLink_error_code.h"

namespace tavlox {

const char* tavloxLink_error_category_t::name() const noexcept { return "error"; }

std::string tavloxLink_error_category_t::message(int code) const {
  switch (code) {
    case TAVLOX_LINK_NO_PARAMETER:
      return "No parameter";
    case TAVLOX_LINK_INVALID_PARAMETER:
      return "Invalid parameter";
    default:
      return "<Unknown error>";
  }
}

const std::error_category& tavloxLink_error_category() {
  static const tavloxLink_error_category_t instance;
  return instance;
}

}  // namespace tavlox
