#include "lib/utils/mem_trim.h"

#include <malloc.h>

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/utils/io.h"
#include "lib/utils/log.h"

namespace mqlib::utils {

namespace net = boost::asio;

void TuneAllocator() {
  // A fixed threshold: without it, freeing one large buffer would raise it for good.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  ::mallopt(M_ARENA_MAX, kArenaMax);
}

struct MemoryTrimmer::state : std::enable_shared_from_this<state> {
  state(net::io_context& io, Settings s) : timer(io), settings(std::move(s)) {}

  // On the context.
  void arm() {
    timer.expires_after(settings.period);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->onPeriod();
    });
  }

  static int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  void onPeriod() {
    windowStart.store(now());
    if (work.exchange(0) >= settings.burstBytes) return arm();  // the burst goes on
    if (settings.trim) {
      settings.trim();
    } else {
      ::malloc_trim(0);
    }
    trims.fetch_add(1);
    log::Debugf("memory given back after a burst");
    armed.store(false);
    // Work noted while the flag was still set found it armed: look again.
    if (work.load() >= settings.burstBytes && !armed.exchange(true)) arm();
  }

  net::steady_timer timer;
  const Settings settings;
  const int64_t periodTicks =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.period).count();
  std::atomic<int64_t> windowStart{now()};  // of the period `work` counts
  std::atomic<size_t> work{0};
  std::atomic<bool> armed{false};
  std::atomic<uint64_t> trims{0};
};

MemoryTrimmer::MemoryTrimmer(net::io_context& io) : MemoryTrimmer(io, Settings{}) {}

MemoryTrimmer::MemoryTrimmer(net::io_context& io, Settings s)
    : st_(std::make_shared<state>(io, std::move(s))) {}

MemoryTrimmer::~MemoryTrimmer() {
  // The pending wait holds the state until its handler has run (aborted) or is destroyed
  // with the context.
  net::post(st_->timer.get_executor(), [st = st_] { st->timer.cancel(); });
}

void MemoryTrimmer::Note(size_t bytes) {
  // Unarmed, work counts per period from the first note of it: a trickle never adds up to
  // a burst. (Two threads may start a period at once: the count is a measure, not a bound.)
  if (!st_->armed.load(std::memory_order_relaxed)) {
    const int64_t t = state::now();
    int64_t start = st_->windowStart.load(std::memory_order_relaxed);
    if (t - start >= st_->periodTicks && st_->windowStart.compare_exchange_strong(start, t))
      st_->work.store(0, std::memory_order_relaxed);
  }
  const size_t total = st_->work.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total < st_->settings.burstBytes || st_->armed.load(std::memory_order_relaxed)) return;
  if (st_->armed.exchange(true)) return;
  net::post(st_->timer.get_executor(), [st = st_] { st->arm(); });
}

uint64_t MemoryTrimmer::Trims() const {
  return st_->trims.load();
}

MemoryTrimmer& GlobalTrimmer() {
  // Never destroyed: the receive thread may note work while the process ends.
  static MemoryTrimmer* t = [] {
    MemoryTrimmer::Settings s;
    s.trim = [] {
      log::FlushRepeats();
      ::malloc_trim(0);
    };
    // The context is kept alive with the trimmer.
    static auto io = IOShared();
    return new MemoryTrimmer(*io, std::move(s));
  }();
  return *t;
}

}  // namespace mqlib::utils
