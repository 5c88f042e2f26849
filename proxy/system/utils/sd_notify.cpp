#include "proxy/system/utils/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace proxy::utils {

bool SdNotify(const std::string& text) {
  // 0: keep NOTIFY_SOCKET in the environment, so later notifications reach it too.
  return sd_notify(0, text.c_str()) > 0;
}

bool SdNotifyNoWait(const std::string& text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || n >= sizeof addr.sun_path) {
    return SdNotify(text);  // another kind of socket: libsystemd's send
  }
  std::memcpy(addr.sun_path, path, n);
  if (path[0] == '@') addr.sun_path[0] = 0;  // the abstract namespace
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (path[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A full queue of the supervisor's socket (EAGAIN) drops this notification: the next
  // round sends another.
  const ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&addr), len);
  close(fd);
  return sent == static_cast<ssize_t>(text.size());
}

void NotifyReady() {
  SdNotify("READY=1");
}

std::optional<std::chrono::microseconds> WatchdogRoundFromEnv() {
  uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set and valid, and WATCHDOG_PID (if set) is this process.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec < 2) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

struct Watchdog::State {
  State(boost::asio::any_io_executor ex, std::chrono::microseconds r, std::vector<LivenessProbe> p,
        std::function<void()> f)
      : probes(std::move(p)),
        round(r),
        feed(std::move(f)),
        timer(std::move(ex)),
        answered(probes.size(), true) {}

  // Arms the next round. Under roundMu.
  void arm() {
    timer.expires_after(round);
    std::weak_ptr<State> weak = self;
    timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the watchdog is stopping
      if (auto s = weak.lock()) s->onRound();
    });
  }
  void onRound() {
    std::lock_guard<std::mutex> lock(roundMu);
    if (stopped) return;
    const bool ok = allAnswered();
    live.store(ok);
    if (ok) feed();
    ask();
    arm();
  }

  // Asks every probe that answered its last question (or was never asked) a new one.
  // Under roundMu.
  void ask() {
    for (size_t i = 0; i < probes.size(); i++) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!answered[i]) continue;  // still pending
        answered[i] = false;
      }
      std::weak_ptr<State> weak = self;
      probes[i]([weak, i] {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->answered[i] = true;
        }
      });
    }
  }
  bool allAnswered() {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < probes.size(); i++) {
      if (!answered[i]) return false;
    }
    return true;
  }

  const std::vector<LivenessProbe> probes;
  const std::chrono::microseconds round;
  const std::function<void()> feed;
  std::weak_ptr<State> self;
  // Held for a whole round (the probes' questions only post, the feed only sends) and by
  // the destructor: guards stopped and the timer, which the rounds re-arm on the
  // executor's thread and the destructor cancels on its own.
  std::mutex roundMu;
  bool stopped = false;
  boost::asio::steady_timer timer;
  std::mutex mutex;              // leaf: guards answered
  std::vector<bool> answered;    // no question outstanding
  std::atomic<bool> live{true};  // every probe answered the last round
};

Watchdog::Watchdog(boost::asio::any_io_executor ex, std::chrono::microseconds round,
                   std::vector<LivenessProbe> probes, std::function<void()> feed)
    : state_(std::make_shared<State>(std::move(ex), round, std::move(probes), std::move(feed))) {
  state_->self = state_;
  std::lock_guard<std::mutex> lock(state_->roundMu);
  state_->ask();
  state_->arm();
}

Watchdog::~Watchdog() {
  std::lock_guard<std::mutex> lock(state_->roundMu);
  state_->stopped = true;
  state_->timer.cancel();
}

bool Watchdog::Live() const {
  return state_->live.load();
}

std::unique_ptr<Watchdog> StartWatchdog(boost::asio::any_io_executor ex,
                                        std::vector<LivenessProbe> probes) {
  auto round = WatchdogRoundFromEnv();
  if (!round) return nullptr;
  return std::make_unique<Watchdog>(std::move(ex), *round, std::move(probes),
                                    [] { SdNotifyNoWait("WATCHDOG=1"); });
}

std::unique_ptr<Watchdog> StartLivenessRounds(boost::asio::any_io_executor ex,
                                              std::vector<LivenessProbe> probes) {
  if (auto round = WatchdogRoundFromEnv()) {
    return std::make_unique<Watchdog>(std::move(ex), *round, std::move(probes),
                                      [] { SdNotifyNoWait("WATCHDOG=1"); });
  }
  return std::make_unique<Watchdog>(std::move(ex), kLivenessRound, std::move(probes), [] {});
}

}  // namespace proxy::utils
