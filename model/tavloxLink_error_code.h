#pragma once
// Error category of the link's parameter errors (used by the "apply_configuration" node).

#include <string>
#include <system_error>

namespace tavlox {

enum tavloxLink_error : int {
  TAVLOX_LINK_NO_PARAMETER = 10001,
  TAVLOX_LINK_INVALID_PARAMETER = 10002,
};

class tavloxLink_error_category_t : public std::error_category {
 public:
  ~tavloxLink_error_category_t() override = default;
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// The single process-wide instance, built on first use.
const std::error_category& tavloxLink_error_category();

}  // namespace tavlox
