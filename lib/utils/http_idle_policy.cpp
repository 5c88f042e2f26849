/*
 * Works out which idle connections stay open, purely from values passed in. The caller asks
 * NextIdleStep before it waits and, on CloseSurplus, hands its cached connections to
 * SurplusConnections. It must then set trimmedFor to lastDone, or the same burst is trimmed again
 * at the next look.
 */
#include "lib/utils/http_idle_policy.h"

#include <algorithm>
#include <map>

namespace mqlib::utils::httpidle {

size_t IdleAllowance(size_t hostsInUse, size_t maxIdle, size_t maxIdlePerHost) {
  return std::min(maxIdle, maxIdlePerHost * std::max<size_t>(1, hostsInUse));
}

size_t PeakWindow::Observe(Clock::time_point now, size_t running) {
  if (now - start >= kPeakWindow) {
    // With a window begun at 0 s and a peak of 5, a call at 1.5 s still returns at least 5, one at
    // 2.5 s only its own count.
    peakPrev = now - start >= 2 * kPeakWindow ? 0 : peakNow;
    peakNow = 0;
    start = now;
  }
  peakNow = std::max(peakNow, running);
  return std::max(peakNow, peakPrev);
}

IdleStep NextIdleStep(const IdleView& v, std::chrono::seconds idleTimeout) {
  IdleStep step;
  if (v.running || !v.idleConns) return step;
  auto due = v.lastDone + idleTimeout;
  const bool afterBurst = v.openConns > v.allowance;
  const auto burstDue = v.lastDone + 2 * kPeakWindow;
  // The cast drops fractions, so the extra millisecond keeps the worker from waking just before t.
  auto until = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - v.now) +
           std::chrono::milliseconds(1);
  };
  if (v.now >= due) {
    step.action = IdleStep::CloseAll;
  } else if (afterBurst && v.now >= burstDue && v.trimmedFor != v.lastDone) {
    step.action = IdleStep::CloseSurplus;
    step.wait = until(due);
  } else {
    if (afterBurst && v.trimmedFor != v.lastDone) due = std::min(due, burstDue);
    step.wait = until(due);
  }
  return step;
}

std::vector<int> SurplusConnections(const std::vector<ReturnedConn>& returned, size_t maxIdle,
                                    size_t maxIdlePerHost) {
  std::vector<const ReturnedConn*> byAge;
  byAge.reserve(returned.size());
  for (const auto& c : returned) byAge.push_back(&c);
  // The most recently used first (ties: the higher socket first, as before).
  std::sort(byAge.begin(), byAge.end(), [](const ReturnedConn* a, const ReturnedConn* b) {
    return a->at != b->at ? a->at > b->at : a->fd > b->fd;
  });
  std::map<std::string, size_t> perHost;
  size_t kept = 0;
  std::vector<int> surplus;
  for (const ReturnedConn* c : byAge) {
    size_t& n = perHost[c->host];
    // A connection over its host's limit uses up none of maxIdle: with maxIdle 3 and
    // maxIdlePerHost 2, hosts A, A, A, B keep two A and B.
    if (kept < maxIdle && n < maxIdlePerHost) {
      ++kept;
      ++n;
      continue;
    }
    surplus.push_back(c->fd);
  }
  return surplus;
}

}  // namespace mqlib::utils::httpidle
