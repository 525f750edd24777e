#pragma once
// Whole-file reads and atomic whole-file writes.

#include <stdexcept>
#include <string>

namespace zelko {
namespace oru_sdk {
namespace shell {

// what + " '" + path + "': " + the text of errno.
std::runtime_error errno_error(const std::string& what, const std::string& path);

// Reads the whole file into `out`. On failure gives false and the errno value in
// `error` (ENOENT when the file does not exist).
bool read_file(const std::string& path, std::string& out, int& error);

// Replaces `path` atomically with `content`: a temporary file in the same folder with
// mode `mode`, flushed to disk, renamed over `path`, then the folder flushed. A crash
// at any moment leaves the previous or the new file, never a torn one. Throws
// std::runtime_error naming the file; the previous file is then untouched.
void write_file_atomically(const std::string& path, const std::string& content, unsigned mode);

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
