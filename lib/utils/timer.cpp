#include "lib/utils/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/utils/task.h"

namespace mqlib::utils {

namespace {
// One armed deadline of the timer task.
struct Entry {
  std::weak_ptr<Timer::State> state;
  uint64_t generation;
};
using Deadlines = std::multimap<Clock::time_point, Entry>;
}  // namespace

struct Timer::State {
  // The timer's one entry in the timer task's set, guarded by the task's lock: a re-arm
  // replaces it and a stop takes it out, so a timer that is reset or stopped long before
  // its deadline leaves nothing behind (a stale entry would keep this state's memory until
  // that deadline, hours for the token tick).
  bool queued = false;
  Deadlines::iterator pos;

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

  // Arms `s` for `deadline` (its generation `gen`), in place of its entry if it has one. An
  // older generation than the entry's is stale and dropped: a periodic re-arm on the timer
  // task may come after a Reset of another task.
  void Arm(const std::shared_ptr<Timer::State>& s, Clock::time_point deadline, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (s->queued) {
      if (s->pos->second.generation > gen) return;
      heap_.erase(s->pos);
    }
    bool earliest = heap_.empty() || deadline < heap_.begin()->first;
    s->pos = heap_.emplace(deadline, Entry{s, gen});
    s->queued = true;
    if (earliest) cv_.notify_one();
  }

  // Takes out the entry of `s` if it is of generation `gen` or older (a stop).
  void Disarm(Timer::State& s, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (s.queued && s.pos->second.generation <= gen) {
      heap_.erase(s.pos);
      s.queued = false;
    }
  }

  size_t Armed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heap_.size();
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
  TimerService() : task_("timers", [this] { Loop(); }) {}

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = heap_.begin()->first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      Entry e = heap_.begin()->second;
      heap_.erase(heap_.begin());
      if (auto s = e.state.lock()) s->queued = false;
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
  Deadlines heap_;  // one entry per armed timer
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

bool Timer::Stop() {
  bool was;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    was = state_->active;
    state_->active = false;
    state_->tick = false;
    gen = ++state_->generation;
  }
  TimerService::Instance().Disarm(*state_, gen);
  return was;
}

size_t TimersArmed() {
  return TimerService::Instance().Armed();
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
