/*
 * Reads whole files into memory and replaces files by writing a temporary one and renaming it.
 * Reads and writes that a signal interrupts are tried again. Failed writes throw through
 * errno_error, which words the current errno, while read_file hands the errno value back so that
 * its caller can treat a missing file as normal.
 */
#include "sdk/shell/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zelko {
namespace oru_sdk {
namespace shell {
std::runtime_error errno_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

namespace {

// "link_store.json" has no parent part and gives ".", which open accepts where an empty path would
// fail.
std::string folder_of(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// One write may take fewer bytes than asked: if it accepts 60 of 100, the loop goes on at byte 60
// with 40 left.
void write_all(int fd, const std::string& content, const std::string& path) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool read_file(const std::string& path, std::string& out, int& error) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno. `out` may hold part of the file by now.
      error = errno;
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

void write_file_atomically(const std::string& path, const std::string& content, unsigned mode) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw errno_error("cannot create", temp);
  try {
    // A temporary file left by an earlier crash may carry other bits.
    if (::fchmod(fd, mode) != 0) throw errno_error("cannot set the mode of", temp);
    write_all(fd, content, temp);
    // Flushed before the rename, so that the new name cannot reach the disk ahead of its content.
    if (::fsync(fd) != 0) throw errno_error("cannot flush", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Outside the try block, whose handler would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw errno_error("cannot close", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Built before unlink, which may change errno.
    const auto error = errno_error("cannot replace", path);
    ::unlink(temp.c_str());
    throw error;
  }
  // The rename changes the folder, so it is sure to outlast a power loss only once the folder is
  // flushed too.
  const std::string folder = folder_of(path);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw errno_error("cannot open folder", folder);
  const int synced = ::fsync(dir);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  if (synced != 0) throw errno_error("cannot flush folder", folder);
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
