#pragma once
// StoreWriter: writes the store shortly after the persistent state changed, coalescing a
// burst of changes into one write, and once more when the link stops. A failed write is
// tried again after a pause until one succeeds.
//
// Test hook: when the environment variable ORU_SDK_TEST_STORE_FAULT names a path when the
// writer is made, every write fails as on a full file system ("No space left on device")
// while a file exists at that path, so a test can take the space away and give it back.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <oru_sdk/variant.h>

#include "sdk/shell/data_folder.h"

namespace zelko {
namespace oru_sdk {
namespace shell {

class StoreWriter {
 public:
  // `image` gives the tree to keep; `delay` is how long after the first change of a
  // burst the write happens (changes in between join that write).
  StoreWriter(const StoreFile& file, std::function<VariantBase()> image, std::chrono::milliseconds delay);
  // Stops the writer thread without a last write.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Cheap and callable from any thread; before start() the change is only noted.
  void mark_dirty();
  // The store file holds `image` now (read at start-up): a write of the same image is
  // left out, so changes that come back to what is kept rewrite nothing.
  // Only its digest is kept, taken here.
  void set_written(VariantBase image);
  // Called after every write (also one left out as unchanged) with why it failed, or
  // with the empty text when it succeeded; one call at a time, in the order of the
  // writes. Set it before start().
  void set_result_listener(std::function<void(const std::string& failure)> listener);
  void start();
  // Stops the writer thread and writes the store once more; false (and a log line)
  // when that write failed.
  bool stop_and_write();
  // Completed writes so far.
  std::size_t writes() const;

 private:
  void loop();
  bool write_now();
  void stop_thread();

  const StoreFile& file_;
  std::function<VariantBase()> image_;
  std::chrono::milliseconds delay_;
  std::function<void(const std::string&)> result_listener_;
  std::string fault_file_;  // the test hook's path, or empty
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::size_t writes_ = 0;
  // Of the image the file holds (the image itself until the first write); write_mutex_.
  std::optional<uint64_t> written_digest_;
  std::mutex write_mutex_;  // one write at a time
  std::thread thread_;
};

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
