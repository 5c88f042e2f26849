#pragma once
// Bounded queues between tasks, and a wait on the first ready of several of them.
//
// Chan<T> has a fixed capacity (0 = hand-over: a put waits until a taker has the item).
// Put waits for room, TryPut never waits, PutFor waits up to a bound. Get waits for an
// item; after Close, takers drain what is left and then get nothing, and puts fail.
// Nothing here polls: every wait is on a condition variable.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mqlib::utils {

using Clock = std::chrono::steady_clock;

// One waiting task's wake-up flag, shared by the sources it waits on.
class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_ = true;
    cv_.notify_one();
  }
  // Waits until notified or the deadline passes; returns whether it was notified.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return notified_; });
    } else {
      cv_.wait(lock, [&] { return notified_; });
    }
    bool n = notified_;
    notified_ = false;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Anything that WaitAny can wait on: a queue, a timer.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a take would not wait (an item is there, or the source is closed).
  virtual bool Ready() = 0;
  virtual void AddWaiter(Waiter* w) = 0;
  virtual void RemoveWaiter(Waiter* w) = 0;
};

// Waits until one of the sources is ready and returns its index (the first ready one in
// list order), or -1 when the deadline passes first. The caller then takes from that
// source without waiting (TryGet); with one taker per source the take cannot miss.
int WaitAny(std::initializer_list<Waitable*> sources,
            std::optional<Clock::time_point> deadline = std::nullopt);
int WaitAny(const std::vector<Waitable*>& sources,
            std::optional<Clock::time_point> deadline = std::nullopt);

template <typename T>
class Chan : public Waitable {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  bool Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  // Waits for room; false when the queue is (or becomes) closed.
  bool Put(T item) { return PutImpl(std::move(item), std::nullopt); }
  // Waits up to `timeout` for room; false on time-out or close.
  template <typename Rep, typename Period>
  bool PutFor(T item, std::chrono::duration<Rep, Period> timeout) {
    return PutImpl(std::move(item), Clock::now() + timeout);
  }
  bool PutUntil(T item, Clock::time_point deadline) { return PutImpl(std::move(item), deadline); }
  // Never waits; false when full or closed. With capacity 0 it succeeds only when a
  // taker is waiting right now.
  bool TryPut(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || !HasRoom()) return false;
    PushLocked(std::move(item));
    return true;
  }

  // Waits for an item; nothing once closed and drained.
  std::optional<T> Get() { return GetImpl(std::nullopt); }
  template <typename Rep, typename Period>
  std::optional<T> GetFor(std::chrono::duration<Rep, Period> timeout) {
    return GetImpl(Clock::now() + timeout);
  }
  std::optional<T> GetUntil(Clock::time_point deadline) { return GetImpl(deadline); }
  std::optional<T> TryGet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return PopLocked();
  }

  // Runs `fn` after every take, under the queue's lock: lets an owner that waits for room
  // in many queues do so without a thread per queue. `fn` must be short and must not use
  // this queue (it may take a lock that is never held while this queue is used).
  void SetOnTake(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_take_ = std::move(fn);
  }

  // Wakes every waiter; later puts fail, takers drain what is left.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_.notify_all();
    // Notified under the lock: a waiter leaves (RemoveWaiter) only under it too.
    for (auto* w : waiters_) w->Notify();
  }

  // Waitable
  bool Ready() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ || !items_.empty();
  }
  void AddWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(w);
    ++takers_;  // a WaitAny caller counts as a waiting taker for hand-over queues
    not_full_.notify_all();
  }
  void RemoveWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        --takers_;
        break;
      }
    }
  }

 private:
  bool HasRoom() const {
    if (capacity_ == 0) return items_.empty() && takers_ > 0;
    return items_.size() < capacity_;
  }

  void PushLocked(T item) {
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    for (auto* w : waiters_) w->Notify();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    taken_.notify_all();
    if (on_take_) on_take_();
    return item;
  }

  bool PutImpl(T item, std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto can = [&] { return closed_ || HasRoom(); };
    if (deadline) {
      if (!not_full_.wait_until(lock, *deadline, can)) return false;
    } else {
      not_full_.wait(lock, can);
    }
    if (closed_) return false;
    uint64_t ticket = pushed_;
    PushLocked(std::move(item));
    if (capacity_ == 0) {
      // Hand-over: wait until a taker has it (or the queue is closed).
      taken_.wait(lock, [&] { return closed_ || popped_ > ticket; });
    }
    return true;
  }

  std::optional<T> GetImpl(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++takers_;
    not_full_.notify_all();
    auto can = [&] { return closed_ || !items_.empty(); };
    if (deadline) {
      not_empty_.wait_until(lock, *deadline, can);
    } else {
      not_empty_.wait(lock, can);
    }
    --takers_;
    return PopLocked();
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable taken_;
  std::deque<T> items_;
  std::vector<Waiter*> waiters_;
  std::function<void()> on_take_;
  size_t takers_ = 0;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
};

// Keeps, in order, what producers that must not wait could not put into a full Chan, and
// moves it in as room appears, so that nothing is lost and nobody waits. Producers call
// Put; the queue's one taker calls Refill at the start of each turn. An item is kept only
// while the queue is full or other items are kept already, and Refill stops only when the
// queue is full again: so whenever items are kept the queue holds items, and the taker
// has another turn coming in which it refills. Every producer's items stay in order; items
// of producers that wait for room (Chan::Put) may pass kept ones.
//
// What is kept is not bounded here: a Spill suits producers whose rate is bounded by what
// they report (connection events, timer ticks), not by outside input.
template <typename T>
class Spill {
 public:
  explicit Spill(Chan<T>& ch) : ch_(ch) {}
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Never waits; false only when the queue is closed (the item is dropped then).
  bool Put(const T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.empty() && ch_.TryPut(item)) return true;
    if (ch_.Closed()) return false;
    kept_.push_back(item);
    return true;
  }
  // Moves kept items into the queue while it has room.
  void Refill() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!kept_.empty() && ch_.TryPut(kept_.front())) kept_.pop_front();
  }
  size_t Kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

 private:
  Chan<T>& ch_;
  std::mutex mutex_;
  std::deque<T> kept_;
};

}  // namespace mqlib::utils
