#pragma once
// One-shot and periodic timers, resettable and stoppable, served by one timer task for
// the whole process (no thread per timer, no polling: it sleeps until the next deadline).
//
// A timer either delivers ticks (it is then a Waitable for WaitAny, with room for one
// pending tick, like a ticker: ticks that nobody took are not stacked up) or runs a
// callback on the timer task. Callbacks must be short: queue something or start a task.
//
// The timer task holds one deadline per armed timer: a reset replaces it and a stop takes
// it out, so the set is as large as the number of armed timers, however often they are
// reset (the token tick is reset at every new token, long before its deadline).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "lib/utils/chan.h"

namespace mqlib::utils {

class Timer : public Waitable {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A timer that ticks every `period`, counting from now.
  static std::unique_ptr<Timer> Periodic(Duration period);
  // A timer that ticks once, `after` from now.
  static std::unique_ptr<Timer> OneShot(Duration after);
  // Runs `fn` on the timer task once, `after` from now.
  static std::unique_ptr<Timer> AfterFunc(Duration after, std::function<void()> fn);
  // Runs `fn` on the timer task every `period`.
  static std::unique_ptr<Timer> EveryFunc(Duration period, std::function<void()> fn);

  // Stops the timer; destroying it waits for a callback that is running on another task.
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts counting again from now with `d` (for a periodic timer `d` becomes its period).
  // A pending tick that was not taken yet is discarded.
  void Reset(Duration d);
  // Stops the timer; true when it was still active. A pending tick is discarded.
  bool Stop();
  bool Active() const;

  // Takes a pending tick without waiting.
  bool TryTake();
  // Waits for the next tick (or up to the deadline); false on time-out.
  bool WaitTick(std::optional<Clock::time_point> deadline = std::nullopt);

  // Waitable
  bool Ready() override;
  void AddWaiter(Waiter* w) override;
  void RemoveWaiter(Waiter* w) override;

  struct State;
  explicit Timer(std::shared_ptr<State> state);  // use the factories above

 private:
  std::shared_ptr<State> state_;
};

// How many deadlines the timer task holds: one per armed timer (for tests and diagnostics).
size_t TimersArmed();

// Sleeps for `d` unless `cancel` becomes ready (closed, or given an item) first; false
// when cancelled.
bool SleepFor(Timer::Duration d, Chan<int>* cancel = nullptr);

}  // namespace mqlib::utils
