#include "sdk/shell/store_writer.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <oru_sdk/logger.h>

#include "sdk/shell/file_io.h"

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {
// After a failed write, wait at least this long before trying again.
constexpr std::chrono::milliseconds kRetryDelay{2000};

constexpr const char* kFaultVariable = "ORU_SDK_TEST_STORE_FAULT";

// FNV-1a over the image's kinds and contents. Integers count by value whatever their
// kind (JSON text gives a stored integer back unsigned), as the file would show them.
void digest_into(uint64_t& h, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
}
void digest_into(uint64_t& h, const std::string& text) {
  const uint64_t size = text.size();
  digest_into(h, &size, sizeof size);
  digest_into(h, text.data(), text.size());
}
void digest_into(uint64_t& h, const VariantBase& v) {
  const bool integer = v.is_int() || v.is_uint();
  const char tag = integer ? 'i' : static_cast<char>('a' + static_cast<int>(v.get_type()));
  digest_into(h, &tag, 1);
  if (integer) {
    const uint64_t bits = v.get_uint();
    const char negative = v.is_int() && v.get_int() < 0;
    digest_into(h, &negative, 1);
    digest_into(h, &bits, sizeof bits);
  } else if (v.is_bool()) {
    const char b = v.get_bool();
    digest_into(h, &b, 1);
  } else if (v.is_double()) {
    const double d = v.get_double();
    digest_into(h, &d, sizeof d);
  } else if (v.is_string()) {
    digest_into(h, v.get_string());
  } else if (v.is_map()) {
    const uint64_t size = v.get_map().size();
    digest_into(h, &size, sizeof size);
    for (const auto& [key, e] : v.get_map()) {
      digest_into(h, key);
      digest_into(h, e);
    }
  } else if (v.is_array()) {
    const uint64_t size = v.get_array().size();
    digest_into(h, &size, sizeof size);
    for (const auto& e : v.get_array()) digest_into(h, e);
  }
}
uint64_t digest(const VariantBase& image) {
  uint64_t h = 14695981039346656037ull;
  digest_into(h, image);
  return h;
}
}  // namespace

StoreWriter::StoreWriter(const StoreFile& file, std::function<VariantBase()> image, std::chrono::milliseconds delay)
    : file_(file), image_(std::move(image)), delay_(delay) {
  if (const char* fault = std::getenv(kFaultVariable)) fault_file_ = fault;
}

StoreWriter::~StoreWriter() { stop_thread(); }

void StoreWriter::mark_dirty() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_) return;
    dirty_ = true;
  }
  cv_.notify_one();
}

void StoreWriter::set_written(VariantBase image) {
  // Only its digest is kept: the image itself, as large as the whole stored tree, goes now
  // rather than at the first write, which never comes while nothing changes.
  const uint64_t d = digest(image);
  std::lock_guard<std::mutex> guard(write_mutex_);
  written_digest_ = d;
}

void StoreWriter::set_result_listener(std::function<void(const std::string& failure)> listener) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  result_listener_ = std::move(listener);
}

void StoreWriter::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void StoreWriter::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return dirty_ || stopping_; });
    if (stopping_) return;
    // Let the rest of the burst arrive; stop_and_write() covers it when stopping.
    if (cv_.wait_for(lock, delay_, [this] { return stopping_; })) return;
    dirty_ = false;
    lock.unlock();
    const bool ok = write_now();
    lock.lock();
    if (!ok) {
      dirty_ = true;
      if (cv_.wait_for(lock, kRetryDelay, [this] { return stopping_; })) return;
    }
  }
}

bool StoreWriter::write_now() {
  std::lock_guard<std::mutex> guard(write_mutex_);
  std::string failure;
  bool written = false;
  try {
    // The image is a copy taken under the tree's shared lock; it is turned into text and
    // written with no lock of the tree held, so publication goes on meanwhile.
    VariantBase image = image_();
    const uint64_t d = digest(image);
    const bool same = written_digest_ == d;  // the file holds it already
    if (!same) {
      if (!fault_file_.empty() && ::access(fault_file_.c_str(), F_OK) == 0) {
        errno = ENOSPC;
        throw shell::errno_error("cannot write", file_.path() + ".tmp");
      }
      file_.write(std::move(image));
    }
    image = VariantBase();
    // A write of a large tree briefly takes several times the tree's size (the image
    // alone, even when it is not written, takes about that); give that back to the
    // system instead of keeping it as the process' resident size.
    malloc_trim(0);
    if (!same) {
      written_digest_ = d;
      written = true;
    }
  } catch (const std::exception& e) {
    failure = *e.what() ? e.what() : "unknown error";
    log_message_internal(LogLevel::Error, "Store - store not written: " + failure);
  }
  if (result_listener_) result_listener_(failure);
  if (!failure.empty()) return false;
  if (written) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
  }
  return true;
}

void StoreWriter::stop_thread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StoreWriter::stop_and_write() {
  stop_thread();
  return write_now();
}

std::size_t StoreWriter::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
