#pragma once
// The HTTP worker's policy for its idle connections (http_pool.h), as pure functions of
// what the worker knows, so that each rule is tested on its own:
//   - how many idle connections may stay (IdleAllowance);
//   - the recent peak of exchanges running at once, over a window of one to two seconds
//     (PeakWindow): libcurl's cache may hold that many connections plus the allowance;
//   - what to do once nothing runs (NextIdleStep): wait, close the surplus two windows
//     after a burst that left more idle connections than may stay, or close them all once
//     they have been idle for the idle time-out;
//   - which connections are the surplus (SurplusConnections): all but the ones used last,
//     maxIdlePerHost per host and maxIdle in all.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mqlib::utils::httpidle {

using Clock = std::chrono::steady_clock;

// How long a peak of running exchanges keeps its connections open after it.
inline constexpr auto kPeakWindow = std::chrono::seconds(1);

// Idle connections that may stay: maxIdlePerHost per host in use (at least one host),
// maxIdle in all.
size_t IdleAllowance(size_t hostsInUse, size_t maxIdle, size_t maxIdlePerHost);

// The most exchanges running at once in this and the previous window.
struct PeakWindow {
  size_t peakNow = 0;
  size_t peakPrev = 0;
  Clock::time_point start{};

  // `running` exchanges run at `now`; returns the recent peak.
  size_t Observe(Clock::time_point now, size_t running);
};

// What the worker knows when it is about to wait.
struct IdleView {
  bool running = false;            // exchanges are running
  bool idleConns = false;          // connections may sit in the cache
  size_t openConns = 0;            // open and not shut down as surplus
  size_t allowance = 0;            // IdleAllowance now
  Clock::time_point lastDone{};    // when the last exchange ended
  Clock::time_point trimmedFor{};  // the burst (its lastDone) whose surplus was closed
  Clock::time_point now{};
};

struct IdleStep {
  enum Action {
    Wait,          // nothing to do
    CloseSurplus,  // close the surplus (SurplusConnections) and give memory back
    CloseAll,      // every idle connection has been idle for the idle time-out
  };
  Action action = Wait;
  // How long the worker may sleep before it looks again (new work wakes it earlier).
  std::chrono::milliseconds wait{std::chrono::hours(1)};
};

IdleStep NextIdleStep(const IdleView& v, std::chrono::seconds idleTimeout);

// A connection back in libcurl's cache: its socket, its host key and when it came back.
struct ReturnedConn {
  int fd = -1;
  std::string host;
  Clock::time_point at{};
};

// The sockets to shut down as surplus: all but the connections used last, at most
// maxIdlePerHost per host and maxIdle in all.
std::vector<int> SurplusConnections(const std::vector<ReturnedConn>& returned, size_t maxIdle,
                                    size_t maxIdlePerHost);

}  // namespace mqlib::utils::httpidle
