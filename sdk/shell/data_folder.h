#pragma once
// The data folder of a link process: locked for one process, holding the store file
// (the serializable node tree) and, when no tokens are configured, the token file.

#include <optional>
#include <string>

#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {
namespace shell {

// Creates the folder when missing and takes an exclusive lock on it (a lock file held
// open for the object's life). Throws std::runtime_error when the folder cannot be used
// or another process holds it.
class DataFolder {
 public:
  static constexpr const char* kLockFile = ".lock";
  static constexpr const char* kStoreFile = "link_store.json";
  static constexpr const char* kTokenFile = "access_token";

  explicit DataFolder(const std::string& path);
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
  int lock_fd_ = -1;
};

// The store file: {"store_version": 1, "tree": <the link's store image>}.
class StoreFile {
 public:
  explicit StoreFile(std::string path);
  const std::string& path() const { return path_; }

  // The stored image; nullopt when there is no store yet. Throws std::runtime_error
  // naming the file when it exists but cannot be read; the file is left as it is.
  std::optional<VariantBase> read() const;
  // Writes the image atomically (see write_file_atomically).
  void write(const VariantBase& image) const;
  // The same, taking the image over instead of copying it (a whole tree's image is large).
  void write(VariantBase&& image) const;

 private:
  std::string path_;
};

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
