#pragma once
// The connection and registration state machine of a cloud client: the states, what the
// local server is told in each, and the join retry timer. The processing of the states
// (stateProcess, joinPeer, the reconnection task) is done by the client (client.h); the
// connection-state handler given to every messaging client is mqConnectStatusProcess.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/mq/client.h"
#include "lib/protocol/ws_msg/pack.h"
#include "lib/utils/chan.h"
#include "lib/utils/timer.h"

namespace proxy::cloud {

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
  static constexpr size_t kStateChanCapacity = 5;

  std::mutex mutex;  // guards timer and timerGen
  // The state last processed. Written by the event loop under the client's lock; read
  // anywhere as a whole value.
  std::atomic<state> curState{MQConnectFailed};
  // The connection state last reported to the local server (getCloudConnectState).
  std::atomic<mqlib::ws_msg::CloudState> cloudState{mqlib::ws_msg::ConnectError};
  // The join retry timer, and the number of the timer last started (a callback of a timer
  // that has been replaced or stopped finds another number and does nothing).
  std::unique_ptr<mqlib::utils::Timer> timer;
  uint64_t timerGen = 0;
  // State changes waiting for the event loop.
  mqlib::utils::Chan<state> stateChan{kStateChanCapacity};

  void init();
  // Stops the timer in place, if any, and starts a one-shot timer that, after d, forgets
  // itself (freeTimer) and runs f on the timer task, under `mutex`: once cleanTimer or
  // destroy has returned, f is not running and will not run. f must be short and must not
  // take `mutex`.
  void addTimer(mqlib::utils::Timer::Duration d, std::function<void()> f);
  // Stops the timer, if any, and forgets it.
  void cleanTimer();
  // From the timer's own callback: forgets the timer without stopping it; false when the
  // timer `gen` is no longer the current one (it was stopped or replaced meanwhile).
  bool freeTimer(uint64_t gen);
  // Stops and forgets the timer and closes stateChan.
  void destroy();

 private:
  // Takes the timer out under the mutex; the caller destroys it after releasing the mutex
  // (destroying a timer waits for its running callback, which takes the mutex).
  std::unique_ptr<mqlib::utils::Timer> takeTimerLocked();
  // freeTimer with `mutex` held; the forgotten timer is handed back to be destroyed.
  bool freeTimerLocked(uint64_t gen, std::unique_ptr<mqlib::utils::Timer>& self);
};

class mqLink;

// The connection-state handler of every messaging client (bound to its link): queues the
// matching state to the link's cloud client, never waiting for the client's lock or for
// room.
void mqConnectStatusProcess(const mqLink& link, mqlib::mq::Client* mqClient,
                            mqlib::mq::ConnectState cs);

}  // namespace proxy::cloud
