// Queue.h - the parts of a forwarder's queue that its puts and its sender
// share: the buffer of queued records, the head of each, the sender's pace.
#ifndef PLWRT_FORWARD_QUEUE_H
#define PLWRT_FORWARD_QUEUE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace plwrt {

// The bytes of queued records: grows by doubling and never shrinks, so that
// a queue that is drained as fast as it fills allocates nothing.
class RecordBuffer {
 public:
  std::size_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  void clear() { size_ = 0; }
  void swap(RecordBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Appends `a` and then `b`; on std::bad_alloc nothing is appended.
  void append(const void* a, std::size_t aSize, const void* b, std::size_t bSize);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace forwardqueue {

// A record in the queue: this head (copied in and out, as it is not aligned
// there), then its text.
struct RecordHead {
  std::int64_t seconds;
  std::int32_t micros;
  std::int32_t level;
  std::uint64_t pid;
  std::uint64_t tid;
  std::uint64_t sequence;
  std::uint64_t length;
};

// Encoded bytes the sender gathers before it writes them.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffLastMs = 1000;
constexpr int kIdleMs = 10;

// Milliseconds of the steady clock.
inline std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace forwardqueue

}  // namespace plwrt

#endif  // PLWRT_FORWARD_QUEUE_H
