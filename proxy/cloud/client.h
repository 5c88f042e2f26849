#pragma once
// A cloud client: the proxy's link to one peer (the cloud, or the school's group server)
// over the broker. It owns one messaging client at a time, joins the peer, keeps a token
// fresh, reports its state and token to the local server, dispatches the peer's requests
// and keeps the map of WebSocket tunnels that run over its messaging client.
//
// Every client runs one event loop on a task of its own (started by its service); all its
// state changes and inner requests pass through that loop, one at a time.
//
// Locks: see docs/ARCHITECTURE.md for the one order. In short: rwMutex serialises the
// processing of one state or one connection attempt (a join may hold it for seconds), and
// no request handler ever takes it; the tunnel map has a lock of its own (tunnelMutex_),
// held only to find, add or remove a session, never across a wait; fieldMutex_ is a leaf.
//
// Request handlers reach a client only through the context of their request (mq_msg.h):
// it holds the client weakly, and they use the operations below, never its fields.
//
// Full queues: no state change and no inner request is ever dropped. Producers that must
// not wait (the event loop itself, the connection-state handler, the join retry timer)
// put through a Spill (lib/utils/chan.h): what does not fit is kept in order and moved to
// the queue at the start of each turn of the loop. All other tasks wait for room, and
// never while they hold rwMutex.
//
// Each messaging client's callbacks are bound to an mqLink (mq_link.h), which queues the
// requests that may wait and keeps the receive thread free.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/mq/client.h"
#include "lib/protocol/ws_msg/pack.h"
#include "lib/utils/chan.h"
#include "lib/utils/executor.h"
#include "lib/utils/task.h"
#include "lib/utils/timer.h"
#include "proxy/cloud/cloud.h"
#include "proxy/cloud/mq_link.h"
#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/state.h"
#include "proxy/system/utils/ret_code.h"

namespace proxy::cloud {

class service;

using innerMsgID = uint8_t;
enum : innerMsgID {
  getTokenNow = 1,  // fetch a token
  stopNow = 2,      // stop the client
  probeNow = 3,     // a liveness question of the service watchdog (see probe)
};

struct innerMsg {
  innerMsgID id = 0;
  std::shared_ptr<void> data;  // not used by any inner message
};

class client : public std::enable_shared_from_this<client> {
 public:
  static constexpr size_t kInnerMsgChanCapacity = 20;

  // Use newClient.
  client(service& owner, mqlib::ws_msg::PeerType peer, std::string address);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Creates a client for `peer` at `address`, adds it to the service's registry and then
  // starts its task (run, destroy, removal from the registry).
  static std::shared_ptr<client> newClient(service& owner, mqlib::ws_msg::PeerType peer,
                                           const std::string& address);

  // --- lifecycle and token upkeep ---
  // Asks the client to stop (queues stopNow).
  void stop();
  // Moves the client to MQConnectFailed: tear-down and a new connection.
  void reConnect();
  // Queues getTokenNow.
  void getTokenFromCloud();
  // Runs `fn` on the client's request worker (see requestWorker_); false, with a warning
  // naming `what`, when its queue is full. `fn` is skipped once the client has stopped.
  bool postRequest(const char* what, std::function<void()> fn);
  // Asks whether the client is alive, without ever waiting. The answer is given by letting
  // go of `answer`: when the event loop takes the question (probeNow) in one of its turns;
  // at once while a connection attempt runs (the attempt waits on the load balancer and
  // the broker by design, retrying with its own log lines, and the loop may wait for it on
  // rwMutex), and an attempt that begins answers what is pending; at once, too, when the
  // client has ended. A loop stuck in one turn answers nothing. At most one probeNow is
  // queued at a time (through the Spill, so never lost to a full queue).
  void probe(std::shared_ptr<void> answer);
  // Stores a token and its lifetime, tells the local link and restarts the refresh tick.
  utils::RetCode updateTokenInfo(const std::string& token, int64_t expire);

  // --- tunnel map (its own lock, never held across a wait) ---
  std::shared_ptr<mqWSClient> getMQWSClient(const std::string& key);
  void saveMQWSClient(const std::string& key, std::shared_ptr<mqWSClient> tunnel);
  void deleteMQWSClient(const std::string& key);
  enum class tunnelAdd { added, exists, full };
  // Adds `tunnel` under `key` unless the key is taken or `bound` sessions are open: the
  // presence test and the insertion are one step.
  tunnelAdd addMQWSClient(const std::string& key, std::shared_ptr<mqWSClient> tunnel, size_t bound);
  // Removes `key` if it still maps to `tunnel` (a session's own end).
  void removeMQWSClient(const std::string& key, const mqWSClient* tunnel);
  size_t tunnelCount();
  // What /debug/state shows of each session, appended to `out`.
  void tunnelViews(std::vector<manager::status::TunnelView>& out);
  // Stops every session and empties the map, then waits (1 s at most, for all of them) until
  // each session's end notice has been acknowledged by the broker or has failed: call it
  // before the connection is let go of. `byDisconnect` logs each session (a lost or
  // replaced connection).
  void stopTunnels(bool byDisconnect);

  // --- state machine (state.cpp) ---
  // Queues `s` for the event loop. On the event loop itself it never waits; elsewhere it
  // waits for room (never call it while holding rwMutex from another task).
  void setState(state s);
  // Queues `s` without ever waiting; what does not fit is kept for the loop's next turn.
  void setStateNoWait(state s);
  // Processes one state; event loop only.
  void stateProcess(state s);
  // Sends a join request now and handles the answer; 0 or -1.
  int joinPeer();
  // Reports a changed CloudState to the local link.
  void updatePeerState(mqlib::ws_msg::CloudState cs);
  mqlib::ws_msg::CloudState getCloudConnectState() const { return stateMachine.cloudState.load(); }

  // --- whole-value reads without the client's lock ---
  std::string getIP() const;
  void setIP(const std::string& ip);
  std::string getToken() const;
  int64_t getTokenExpire() const;
  int64_t getTokenTimeSec() const;
  std::shared_ptr<mqlib::mq::Client> getMQClient() const;
  // The period the token tick runs with now.
  mqlib::utils::Timer::Duration flushTokenPeriod() const;

  // The peer this client serves.
  const mqlib::ws_msg::PeerType peerType;
  // ID of the messaging client in use (0 until the first connection).
  std::atomic<uint32_t> id{0};
  // Set while the client runs; cleared by its end.
  std::atomic<bool> running{false};
  // The state machine's current state.
  state curState() const { return stateMachine.curState.load(); }

 private:
  friend class service;
  // Tests reach the internals through this (tests/proxy/cloud/fakes.h).
  friend struct clientTestAccess;

  // Guards mqClient, getTokenTimer and the processing of one state or one connection
  // attempt; `running` is written under it.
  std::shared_mutex rwMutex;
  // Written under rwMutex (and fieldMutex); read under rwMutex or with getMQClient.
  std::shared_ptr<mqlib::mq::Client> mqClient;
  // The tunnel sessions by key, under tunnelMutex_.
  std::mutex tunnelMutex_;
  std::map<std::string, std::shared_ptr<mqWSClient>> tunnels_;
  stateMachineInfo stateMachine;
  std::unique_ptr<mqlib::utils::Timer> flushTokenTimer;
  std::unique_ptr<mqlib::utils::Timer> getTokenTimer;
  mqlib::utils::Chan<innerMsg> innerMsgChan{kInnerMsgChanCapacity};

  void run();
  int connect();
  // The body of connect, under the write lock; `stopAfter` asks the caller to stop the
  // client once the lock is released.
  int connectLocked(bool& stopAfter);
  void destroy();
  void innerMsgProcess(const innerMsg& m);
  void flushToken();
  void tokenRequestTask();
  // Queues an inner message: on the event loop never waiting, elsewhere waiting for room.
  bool postInner(innerMsgID m);
  bool onLoop() const;
  // Moves what the event loop kept back into its queues, as far as there is room.
  void flushOwnQueues();
  // Replaces the messaging client and its link; a replaced link is retired.
  void setMQClientLocked(std::shared_ptr<mqlib::mq::Client> c, std::shared_ptr<mqLink> link);

  // state.cpp
  int mqConnectedStateProcess(state old);
  int joinStateProcess(state old);
  int onlineStateProcess(state old);
  void reconnectTask();

  service& owner_;
  const Protocol& proto_;
  const Timing& timing_;

  mutable std::mutex fieldMutex_;  // leaf: ip_, token_, tokenExpire_, getTokenTime_, mqSnap_
  std::string ip_;
  std::string token_;
  int64_t tokenExpire_ = 0;
  int64_t getTokenTime_ = 0;
  std::shared_ptr<mqlib::mq::Client> mqSnap_;
  std::atomic<mqlib::utils::Timer::Duration::rep> flushPeriod_{0};

  std::atomic<std::thread::id> loopThread_{};
  // What producers that must not wait could not put into the full queues.
  mqlib::utils::Spill<state> stateSpill_{stateMachine.stateChan};
  mqlib::utils::Spill<innerMsg> innerSpill_{innerMsgChan};
  // The link of mqClient (guarded like it).
  std::shared_ptr<mqLink> link_;

  // Closed by destroy: ends the reconnection wait.
  mqlib::utils::Chan<int> cancel_{0};
  // Held by the token timer's callback while it posts the token request, so that the
  // destructor, once it has set closing_, knows every such request is in requestWorker_.
  std::mutex spawnMutex_;
  bool closing_ = false;
  // Two long-lived workers, one thread each for the client's whole life (a thread per
  // event would leave what it allocated in an allocator arena of its own at every event):
  //   - reconnectWorker_ ("cloud-reconnect") runs the reconnections. One may wait behind
  //     the running one; a further one is not queued: the waiting one tears down whatever
  //     connection is current and connects anew, which is all a second one would do.
  //   - requestWorker_ ("cloud-request") runs the token requests, the join after a version
  //     change and the reconnection after a new address, one at a time.
  // Both are stopped first by the destructor: a queued job runs on a live client.
  static constexpr size_t kReconnectQueue = 1;
  static constexpr size_t kRequestQueue = 8;
  std::unique_ptr<mqlib::utils::SerialExecutor> reconnectWorker_;
  std::unique_ptr<mqlib::utils::SerialExecutor> requestWorker_;

  // Liveness questions (probe). Taken with no other lock of the client held, and only the
  // inner queue's locks under it; answers are let go of once it is released.
  std::mutex probeMutex_;
  std::vector<std::shared_ptr<void>> probeAnswers_;  // waiting for the loop's turn
  bool probeQueued_ = false;                         // a probeNow is in the queue
  int connecting_ = 0;                               // connection attempts running
  bool probeClosed_ = false;                         // the client has ended
  // Takes the answers waiting for the loop; `connecting` is added to connecting_.
  std::vector<std::shared_ptr<void>> takeProbeAnswers(int connecting = 0);
};

}  // namespace proxy::cloud
