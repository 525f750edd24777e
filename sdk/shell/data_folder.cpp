/*
 * Claims a folder for one process through an flock held on a lock file, and keeps the store in
 * JSON wrapped with a version number. StoreFile takes a path, such as one built by
 * DataFolder::file, and does no locking itself, so the DataFolder should stay alive while the
 * store is used. Reading checks the wrapper before it gives out the tree; writing builds the whole
 * text before any file is touched.
 */
#include "sdk/shell/data_folder.h"

#include "sdk/shell/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <oru_sdk/json.h>

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

constexpr int kStoreVersion = 1;

}  // namespace

DataFolder::DataFolder(const std::string& path) : path_(path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot create data folder '" + path + "': " + ec.message());
  if (!std::filesystem::is_directory(path, ec))
    throw std::runtime_error("data folder '" + path + "' is not a folder");
  const std::string lock = file(kLockFile);
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, and with it
  // the lock.
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw errno_error("cannot use data folder", path);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno. The descriptor is closed here since no destructor runs
    // when a constructor throws.
    const int err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (err == EWOULDBLOCK)
      throw std::runtime_error("data folder '" + path + "' is in use by another link process");
    errno = err;
    throw errno_error("cannot lock data folder", path);
  }
}

DataFolder::~DataFolder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

std::string DataFolder::file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

StoreFile::StoreFile(std::string path) : path_(std::move(path)) {}

std::optional<VariantBase> StoreFile::read() const {
  std::string text;
  int error = 0;
  if (!read_file(path_, text, error)) {
    // Only a missing file means a first start; taking another error for an empty store would let a
    // later write replace the existing one.
    if (error == ENOENT) return std::nullopt;
    throw std::runtime_error("cannot read the store file '" + path_ + "': " + std::strerror(error));
  }
  const std::string refused = "the store file '" + path_ + "' cannot be read (it was left as it is): ";
  VariantBase doc;
  try {
    doc = json::from_json_string(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(refused + e.what());
  }
  if (!doc.is_map() || !doc.has("store_version") || !doc.has("tree"))
    throw std::runtime_error(refused + "not a store of this link");
  const VariantBase& version = doc.at("store_version");
  // A JSON 1 may arrive signed or unsigned, but the text "1" is refused.
  if (!(version.is_uint() || version.is_int()) || version.get_int() != kStoreVersion)
    throw std::runtime_error(refused + "unknown store version " + version.to_string());
  return std::move(doc.get_map().at("tree"));  // the tree is large: moved, not copied
}

// The temporary copy selects the moving overload, so this does not call itself.
void StoreFile::write(const VariantBase& image) const { write(VariantBase(image)); }

void StoreFile::write(VariantBase&& image) const {
  VariantMap doc;
  doc["store_version"] = kStoreVersion;
  doc["tree"] = std::move(image);
  std::string text = json::to_json_string(VariantBase(std::move(doc)));
  write_file_atomically(path_, text, 0600);
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
