/*
 * Serves the process's timers from one task that keeps armed deadlines in an ordered map. Make and
 * Reset add an entry; Loop takes out the earliest one when due, and Fire checks it against the
 * timer's State, then marks a tick or runs the callback. Stop and Reset leave old entries in place
 * and only change the generation, so these are dropped when they come due. Fire calls Arm with a
 * State's mutex held, so the service must not lock a State while holding its own mutex.
 */
#include "lib/utils/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/utils/task.h"

namespace mqlib::utils {

struct Timer::State {
  std::mutex mutex;
  std::condition_variable cv;  // signalled when a callback run ends, or a tick arrives
  Duration period{};           // zero for one-shot
  Clock::time_point deadline{};
  uint64_t generation = 0;  // bumped at every (re)arm and stop; stale heap entries are skipped
  bool active = false;
  bool tick = false;
  bool running_callback = false;
  std::thread::id callback_thread;
  std::function<void()> fn;
  std::vector<Waiter*> waiters;
};

namespace {

// The process's timer task: a deadline-ordered set of armed timers.
class TimerService {
 public:
  static TimerService& Instance() {
    static TimerService service;
    return service;
  }

  void Arm(const std::shared_ptr<Timer::State>& s, Clock::time_point deadline, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a new earliest deadline shortens the task's sleep: if it sleeps until 500 ms, an entry
    // for 800 needs no wake-up, one for 200 does.
    bool earliest = heap_.empty() || deadline < heap_.begin()->first;
    heap_.emplace(deadline, Entry{s, gen});
    if (earliest) cv_.notify_one();
  }

  ~TimerService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_one();
    }
    task_.Join();
  }

 private:
  struct Entry {
    // Weak, so an entry left behind does not keep a destroyed timer's state alive.
    std::weak_ptr<Timer::State> state;
    uint64_t generation;
  };

  TimerService() : task_("timers", [this] { Loop(); }) {}

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // After either wait the loop starts over, since a stop or an earlier entry may have come
      // while the lock was released.
      auto first = heap_.begin()->first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      Entry e = heap_.begin()->second;
      heap_.erase(heap_.begin());
      // Fire rearms periodic timers through Arm, and a callback may arm others; both need this
      // mutex.
      lock.unlock();
      Fire(e);
      lock.lock();
    }
  }

  void Fire(const Entry& e) {
    auto s = e.state.lock();
    if (!s) return;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      // A Stop or Reset that got in after the entry left the heap wins here.
      if (!s->active || s->generation != e.generation) return;
      if (s->period.count() > 0) {
        // Counted from the old deadline, so small delays do not add up. With a period of 100 and a
        // deadline of 1000, firing at 1003 gives 1100; firing at 1250 finds 1100 past and gives
        // 1350.
        s->deadline += s->period;
        auto now = Clock::now();
        if (s->deadline < now) s->deadline = now + s->period;  // do not stack up missed ticks
        Arm(s, s->deadline, s->generation);
      } else {
        s->active = false;
      }
      if (s->fn) {
        // The copy runs without the lock, so the callback may stop, reset or destroy its own
        // timer.
        fn = s->fn;
        s->running_callback = true;
        s->callback_thread = std::this_thread::get_id();
      } else {
        s->tick = true;
        // Notified under the lock, so a waiter that RemoveWaiter has taken off is not touched
        // afterwards.
        for (auto* w : s->waiters) w->Notify();
        s->cv.notify_all();
      }
    }
    if (fn) {
      fn();
      std::lock_guard<std::mutex> lock(s->mutex);
      s->running_callback = false;
      s->cv.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> heap_;
  bool stop_ = false;
  // Declared last: its thread starts in the constructor and uses the members above.
  Task task_;
};

std::unique_ptr<Timer> Make(Timer::Duration d, bool periodic, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->fn = std::move(fn);
  s->period = periodic ? d : Timer::Duration::zero();
  s->deadline = Clock::now() + d;
  s->active = true;
  s->generation = 1;
  TimerService::Instance().Arm(s, s->deadline, s->generation);
  return std::make_unique<Timer>(std::move(s));
}

}  // namespace

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Timer> Timer::Periodic(Duration period) {
  return Make(period, true, nullptr);
}
std::unique_ptr<Timer> Timer::OneShot(Duration after) {
  return Make(after, false, nullptr);
}
std::unique_ptr<Timer> Timer::AfterFunc(Duration after, std::function<void()> fn) {
  return Make(after, false, std::move(fn));
}
std::unique_ptr<Timer> Timer::EveryFunc(Duration period, std::function<void()> fn) {
  return Make(period, true, std::move(fn));
}

// Stop comes first, so no further callback can begin and only one already running is left to wait
// for. A callback that destroys its own timer skips the wait, which could not end.
Timer::~Timer() {
  Stop();
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->running_callback && state_->callback_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return !state_->running_callback; });
  }
}

void Timer::Reset(Duration d) {
  uint64_t gen;
  Clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->period.count() > 0) state_->period = d;
    state_->deadline = Clock::now() + d;
    state_->active = true;
    state_->tick = false;
    // An entry armed with generation 1 stays in the heap but no longer matches 2. The values are
    // copied so that Arm runs without this lock.
    gen = ++state_->generation;
    deadline = state_->deadline;
  }
  TimerService::Instance().Arm(state_, deadline, gen);
}

// Does not wait for a running callback. A one-shot timer that has fired gives false, even if its
// tick was still pending.
bool Timer::Stop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  bool was = state_->active;
  state_->active = false;
  state_->tick = false;
  ++state_->generation;
  return was;
}

bool Timer::Active() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->active;
}

bool Timer::TryTake() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  bool t = state_->tick;
  state_->tick = false;
  return t;
}

bool Timer::WaitTick(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto ready = [&] { return state_->tick; };
  if (deadline) {
    if (!state_->cv.wait_until(lock, *deadline, ready)) return false;
  } else {
    // Stop does not end this wait; it lasts until a tick comes, perhaps after a later Reset.
    state_->cv.wait(lock, ready);
  }
  state_->tick = false;
  return true;
}

// Only looks: the tick stays pending until TryTake or WaitTick takes it.
bool Timer::Ready() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tick;
}

void Timer::AddWaiter(Waiter* w) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->waiters.push_back(w);
}

void Timer::RemoveWaiter(Waiter* w) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->waiters.begin(); it != state_->waiters.end(); ++it) {
    if (*it == w) {
      state_->waiters.erase(it);
      break;
    }
  }
}

bool SleepFor(Timer::Duration d, Chan<int>* cancel) {
  if (!cancel) {
    std::this_thread::sleep_for(d);
    return true;
  }
  // The channel has index 0 in the list, so 0 means that it became ready before the time ran out.
  return WaitAny({cancel}, Clock::now() + d) != 0;
}

}  // namespace mqlib::utils
