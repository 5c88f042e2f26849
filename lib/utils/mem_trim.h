#pragma once
// Giving a burst's memory back to the system.
//
// glibc's malloc keeps what a burst has freed: chunks below its mapping threshold stay in
// the arena that served them (one per thread that allocated, up to eight per core), and
// the threshold itself rises to the largest buffer freed so far, so that after one 16 MiB
// message every later one is carved from an arena too. A flood of a few minutes left the
// daemon at several hundred MB with a few tens in use. Two things bring it back:
//   - TuneAllocator, once at start-up: large buffers (kMmapThreshold and up) are mappings
//     of their own, given back when freed, whatever was freed before; the top of the main
//     heap is given back past kTrimThreshold; and at most kArenaMax arenas;
//   - a MemoryTrimmer: the inbound path counts its work (Note); once the work of one
//     period reaches a burst's size a timer is armed, and the first period after it with
//     less work gives the free pages of every arena back (malloc_trim). Idle, nothing is
//     armed; a steady trickle below a burst's size never arms it.
//
// Under AddressSanitizer and ThreadSanitizer their own allocator serves the process; both
// calls are then without effect.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace mqlib::utils {

inline constexpr size_t kMmapThreshold = 256 << 10;
inline constexpr size_t kTrimThreshold = 512 << 10;
inline constexpr int kArenaMax = 2;

// Sets the allocator as above. Call once, early at start-up.
void TuneAllocator();

class MemoryTrimmer {
 public:
  struct Settings {
    // One period: the work noted in it tells a burst from a trickle.
    std::chrono::milliseconds period{2000};
    // Work of a burst, in bytes noted per period.
    size_t burstBytes = 1 << 20;
    // What giving back does (malloc_trim(0) when empty).
    std::function<void()> trim;
  };

  // Its timer runs on `io`.
  explicit MemoryTrimmer(boost::asio::io_context& io);
  MemoryTrimmer(boost::asio::io_context& io, Settings s);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Counts `bytes` of work. From any thread; never waits; a clock read and a few atomic
  // operations unless it arms the timer (a post to the context).
  void Note(size_t bytes);
  // How often memory was given back so far.
  uint64_t Trims() const;

 private:
  struct state;
  std::shared_ptr<state> st_;
};

// The daemon's trimmer, on its I/O context (io.h). Besides malloc_trim it writes the
// logger's pending summaries of repeated lines (log.h): a flood's are due when it ends.
MemoryTrimmer& GlobalTrimmer();

}  // namespace mqlib::utils
