#include "proxy/system/utils/sd_notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace proxy::utils {

bool SdNotify(const std::string& text) {
  // 0: keep NOTIFY_SOCKET in the environment, so later notifications reach it too.
  return sd_notify(0, text.c_str()) > 0;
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
  explicit State(std::vector<LivenessProbe> p)
      : probes(std::move(p)), answered(probes.size(), true) {}

  // Asks every probe that answered its last question (or was never asked) a new one.
  // Timer task only.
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
  std::weak_ptr<State> self;
  std::mutex mutex;              // leaf: guards answered
  std::vector<bool> answered;    // no question outstanding
  std::atomic<bool> live{true};  // every probe answered the last round
};

Watchdog::Watchdog(std::chrono::microseconds round, std::vector<LivenessProbe> probes,
                   std::function<void()> feed)
    : state_(std::make_shared<State>(std::move(probes))) {
  state_->self = state_;
  state_->ask();
  auto s = state_;
  timer_ = mqlib::utils::Timer::EveryFunc(round, [s, feed = std::move(feed)] {
    const bool ok = s->allAnswered();
    s->live.store(ok);
    if (ok) feed();
    s->ask();
  });
}

Watchdog::~Watchdog() {
  timer_.reset();
}

bool Watchdog::Live() const {
  return state_->live.load();
}

std::unique_ptr<Watchdog> StartWatchdog(std::vector<LivenessProbe> probes) {
  auto round = WatchdogRoundFromEnv();
  if (!round) return nullptr;
  return std::make_unique<Watchdog>(*round, std::move(probes), [] { SdNotify("WATCHDOG=1"); });
}

std::unique_ptr<Watchdog> StartLivenessRounds(std::vector<LivenessProbe> probes) {
  if (auto round = WatchdogRoundFromEnv()) {
    return std::make_unique<Watchdog>(*round, std::move(probes), [] { SdNotify("WATCHDOG=1"); });
  }
  return std::make_unique<Watchdog>(kLivenessRound, std::move(probes), [] {});
}

}  // namespace proxy::utils
