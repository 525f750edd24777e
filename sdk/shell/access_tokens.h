#pragma once
// Bearer tokens of the access interface and the permission level each one grants.

#include <map>
#include <optional>
#include <string>

#include <oru_sdk/types.h>

namespace zelko {
namespace oru_sdk {
namespace shell {

class AccessTokens {
 public:
  explicit AccessTokens(std::map<std::string, PermissionLevel> tokens = {});

  // The configured tokens when there are any; otherwise the one token of the token file
  // `token_file`, created with a new random token of level Admin, readable by its owner
  // only, when it does not exist. `created` tells whether the file was created. Throws
  // std::runtime_error naming the file when it cannot be read or written.
  static AccessTokens load(const std::map<std::string, PermissionLevel>& configured, const std::string& token_file,
                           bool& used_file, bool& created);

  // The level `token` grants; nullopt for an unknown token. Compares without an early
  // exit, so the time taken does not tell how much of a token matched.
  std::optional<PermissionLevel> level_of(const std::string& token) const;

 private:
  std::map<std::string, PermissionLevel> tokens_;
};

// A new random token: 32 bytes from the kernel's random source, as 64 hex digits.
std::string make_random_token();

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
