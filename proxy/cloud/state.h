#pragma once
// The connection and registration state machine of a cloud client: the states, what the
// local server is told in each, and the join retry timer. The processing of the states
// (stateProcess, joinPeer, the reconnection) is done by the client on its strand
// (client.h); the connection-state handler given to every messaging client is
// mqConnectStatusProcess. Threads and executors: docs/ARCHITECTURE.md.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/mq/client.h"
#include "lib/protocol/ws_msg/pack.h"

namespace proxy::cloud {

// The strand every cloud client runs on (see docs/ARCHITECTURE.md).
using clientStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A queue of a cloud client's events that never refuses a producer and never makes one
// wait: what is put is kept, in order, until the client's strand takes it or the queue is
// closed. Its nominal capacity only decides when a warning is written (a client that falls
// that far behind is worth a line in the log); it is not a bound, since a state change or
// an inner request must never be lost. `onPut` (set once, before use) runs after every
// accepted put, outside the lock: the client schedules its strand there.
template <typename T>
class keptQueue {
 public:
  explicit keptQueue(size_t capacity) : capacity_(capacity) {}
  keptQueue(const keptQueue&) = delete;
  keptQueue& operator=(const keptQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  bool Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // False only when closed.
  bool Put(T v) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    if (onPut) onPut();
    return true;
  }
  std::optional<T> TryGet() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Drops what is queued; later puts are refused.
  void Close() {
    std::deque<T> gone;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    gone.swap(items_);
  }

  std::function<void()> onPut;

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
};

using state = uint8_t;

enum : state {
  MQConnectFailed = 0,  // no usable broker connection; entering it starts a reconnection
  MQConnected = 1,      // broker connection up, not yet joined
  MQReconnecting = 2,   // the messaging client is connecting
  JoinRequest = 3,      // joining the peer
  JoinFailed = 4,       // the last join failed; a retry is scheduled
  Upgrade = 5,          // the peer asked for an upgrade; nothing further is scheduled
  Online = 6,           // joined
};

// The CloudState reported to the local server while in `s`.
mqlib::ws_msg::CloudState cloudStateOf(state s);

struct stateMachineInfo {
  // Where the state queue warns that the client falls behind (nothing is dropped).
  static constexpr size_t kStateChanCapacity = 5;
  using Duration = std::chrono::steady_clock::duration;

  // Guards timer and timerGen: the strand arms and stops the timer, and a test may drive
  // the state processing of a client that has no strand running. A leaf.
  std::mutex mutex;
  // The state last processed. Written on the client's strand; read anywhere as a whole
  // value.
  std::atomic<state> curState{MQConnectFailed};
  // The connection state last reported to the local server (getCloudConnectState).
  std::atomic<mqlib::ws_msg::CloudState> cloudState{mqlib::ws_msg::ConnectError};
  // The join retry timer (an Asio timer on the client's strand), and the number of the
  // timer last started (a handler of a timer that has been replaced or stopped finds
  // another number and does nothing).
  std::unique_ptr<boost::asio::steady_timer> timer;
  uint64_t timerGen = 0;
  // State changes waiting for the client's strand, in order.
  keptQueue<state> stateChan{kStateChanCapacity};

  void init();
  // Stops the timer in place, if any, and starts a one-shot timer on `strand` that, after
  // d, forgets itself (freeTimer) and runs f, unless it was stopped or replaced meanwhile
  // or `life` has ended. f must be short and must not take `mutex`.
  void addTimer(const clientStrand& strand, std::weak_ptr<void> life, Duration d,
                std::function<void()> f);
  // Stops the timer, if any, and forgets it.
  void cleanTimer();
  // From the timer's own handler: forgets the timer; false when the timer `gen` is no
  // longer the current one (it was stopped or replaced meanwhile).
  bool freeTimer(uint64_t gen);
  // Stops and forgets the timer and closes stateChan.
  void destroy();
};

class mqLink;

// The connection-state handler of every messaging client (bound to its link): queues the
// matching state to the link's cloud client, never waiting.
void mqConnectStatusProcess(const mqLink& link, mqlib::mq::Client* mqClient,
                            mqlib::mq::ConnectState cs);

}  // namespace proxy::cloud
