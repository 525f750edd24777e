#include "sdk/shell/store_writer.h"

#include <malloc.h>

#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {
// After a failed write, wait at least this long before trying again.
constexpr std::chrono::milliseconds kRetryDelay{2000};
}  // namespace

StoreWriter::StoreWriter(const StoreFile& file, std::function<VariantBase()> image, std::chrono::milliseconds delay)
    : file_(file), image_(std::move(image)), delay_(delay) {}

StoreWriter::~StoreWriter() { stop_thread(); }

void StoreWriter::mark_dirty() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_) return;
    dirty_ = true;
  }
  cv_.notify_one();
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
  try {
    // The image is a copy taken under the tree's shared lock; it is turned into text and
    // written with no lock of the tree held, so publication goes on meanwhile.
    file_.write(image_());
  } catch (const std::exception& e) {
    log_message_internal(LogLevel::Error, std::string("Store - store not written: ") + e.what());
    return false;
  }
  // A write of a large tree briefly takes several times the tree's size; give that back
  // to the system instead of keeping it as the process' resident size.
  malloc_trim(0);
  std::lock_guard<std::mutex> lock(mutex_);
  ++writes_;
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
