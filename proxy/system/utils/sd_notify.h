#pragma once
// Talking to the service supervisor (systemd, Type=notify): readiness once start-up has
// finished, and a watchdog that is fed only while the daemon's own loops still run.
//
// Both go through libsystemd's sd_notify, which does nothing when NOTIFY_SOCKET is not
// set: run by hand or under another supervisor the daemon behaves as it always did.
//
// The watchdog works in rounds of half the supervisor's interval (WATCHDOG_USEC / 2), as an
// Asio timer on the executor it is given (the daemon's I/O context). At each round every liveness
// probe is asked to answer through `ack` from the loop it watches (a probe of an Asio loop posts
// `ack` to it; a probe of a loop that wakes up by itself acks when the loop's last turn is recent).
// The round feeds the supervisor (WATCHDOG=1) only when every probe has answered the previous
// round's question. A probe that has not answered is not asked again, so a stuck loop
// piles nothing up: it only stops the feed, and the supervisor ends and restarts the
// process. A stuck I/O thread stops the rounds themselves, with the same result.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace proxy::utils {

// Sends one notification text (e.g. "READY=1") to the supervisor; false when there is no
// supervisor listening or the send failed. Never waits on anything but the send.
bool SdNotify(const std::string& text);

// Like SdNotify, but never waits, also when the supervisor's socket has no room (the text
// is then not sent: false). For the watchdog's feed, which runs on the I/O context.
bool SdNotifyNoWait(const std::string& text);

// "READY=1": start-up has finished.
void NotifyReady();

// Half of the watchdog interval the supervisor asks for (WATCHDOG_USEC, for this process),
// or none when it asks for no watchdog.
std::optional<std::chrono::microseconds> WatchdogRoundFromEnv();

// One source of liveness: called once per round with the round's `ack`, which must be
// called (from any thread, at most once) when the watched loop is seen alive.
using LivenessProbe = std::function<void(std::function<void()> ack)>;

class Watchdog {
 public:
  // Starts the rounds: every `round`, `feed` runs (on `ex`) when every probe answered the
  // previous round. The product feeds with SdNotifyNoWait("WATCHDOG=1").
  Watchdog(boost::asio::any_io_executor ex, std::chrono::microseconds round,
           std::vector<LivenessProbe> probes, std::function<void()> feed);
  // Stops the rounds (waits for a round in progress on another thread; no round starts
  // after it returns); late acks are ignored.
  ~Watchdog();
  // True when every probe answered the last round's question (also before the first
  // round has ended): what the diagnostics listener's /live shows.
  bool Live() const;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The product's watchdog: nothing when the supervisor asks for none; otherwise rounds of
// WatchdogRoundFromEnv() on `ex` feeding SdNotifyNoWait("WATCHDOG=1").
std::unique_ptr<Watchdog> StartWatchdog(boost::asio::any_io_executor ex,
                                        std::vector<LivenessProbe> probes);

// The daemon's rounds: always running, for /live; they feed the supervisor as StartWatchdog
// does when it asks for a watchdog, and otherwise run every kLivenessRound feeding nothing.
inline constexpr std::chrono::seconds kLivenessRound{5};
std::unique_ptr<Watchdog> StartLivenessRounds(boost::asio::any_io_executor ex,
                                              std::vector<LivenessProbe> probes);

}  // namespace proxy::utils
