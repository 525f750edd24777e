/*
 * Decides which bearer tokens are valid and what permission level each one grants. Tokens come
 * from the configured map or, when that is empty, from a token file holding a single Admin token,
 * which is generated and written on first use. Lookups then compare the presented text with each
 * held token.
 */
#include "sdk/shell/access_tokens.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sdk/shell/file_io.h"

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

// Goes through the whole common length instead of stopping at the first difference, so the timing
// does not tell how much of a guess was right. Unequal lengths preset diff: "ab" against "abc"
// fails although the loop finds no mismatch.
bool same_text(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string make_random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // it has.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot draw a random token: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string token;
  // High nibble first: 0x3f becomes "3f", so 32 bytes give 64 characters.
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

AccessTokens::AccessTokens(std::map<std::string, PermissionLevel> tokens) : tokens_(std::move(tokens)) {}

AccessTokens AccessTokens::load(const std::map<std::string, PermissionLevel>& configured,
                                const std::string& token_file, bool& used_file, bool& created) {
  used_file = false;
  created = false;
  if (!configured.empty()) return AccessTokens(configured);
  used_file = true;
  std::string text;
  int error = 0;
  if (read_file(token_file, text, error)) {
    const std::string token = trimmed(text);
    if (token.empty()) throw std::runtime_error("the token file '" + token_file + "' holds no token");
    return AccessTokens({{token, PermissionLevel::Admin}});
  }
  // Only a missing file leads to a new token; any other read error must not replace an existing
  // one.
  if (error != ENOENT)
    throw std::runtime_error("cannot read the token file '" + token_file + "': " + std::strerror(error));
  const std::string token = make_random_token();
  // Mode 0600 limits the file to its owner; trimmed() drops the newline on the next load.
  write_file_atomically(token_file, token + "\n", 0600);
  created = true;
  return AccessTokens({{token, PermissionLevel::Admin}});
}

std::optional<PermissionLevel> AccessTokens::level_of(const std::string& token) const {
  std::optional<PermissionLevel> found;
  // No early exit on a match; map keys are unique, so at most one entry sets found.
  for (const auto& [known, level] : tokens_)
    if (same_text(known, token)) found = level;
  return found;
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
