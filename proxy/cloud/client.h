#pragma once
// A cloud client: the proxy's link to one peer (the cloud, or the school's group server)
// over the broker. It owns one messaging client at a time, joins the peer, keeps a token
// fresh, reports its state and token to the local server, dispatches the peer's requests
// and keeps the map of WebSocket tunnels that run over its messaging client.
//
// Every client is a session on a strand of the I/O context its service was given (the
// daemon's one context, lib/utils/io.h): its state changes, inner requests, token tick and
// token request, join retry, reconnection and teardown run there as handlers and Asio
// timers, one at a time. What waits on the network is an asynchronous operation that
// never holds the strand: the factory's load-balancer exchange and connection (a
// ConnectAttempt, cancelled by a stop), a join or token request (SendRequestAsync), the
// tunnel sessions' end notices at a teardown (1 s in all, bounded by a timer); a
// messaging client's disconnect is handed to the reaper when the strand runs on the
// daemon's context.
//
// Producers on other threads (Paho's, the local link, the command strands) never wait:
// they put into the client's kept queues (state.h: in order, never refused while the
// client lives) or post to the strand. Threads, executors and the lock order:
// docs/ARCHITECTURE.md. Locks of a client: tunnelMutex_ (the session map, never held
// across a wait), then the leaves fieldMutex_ and probeMutex_. Strand-only fields need no
// lock.
//
// Request handlers reach a client only through the context of their request (mq_msg.h):
// it holds the client weakly, and they use the operations below, never its fields.
//
// Each messaging client's callbacks are bound to an mqLink (mq_link.h), which queues the
// requests that go to the local server and keeps the receive thread free.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "lib/mq/client.h"
#include "lib/protocol/school_client.h"
#include "lib/protocol/ws_msg/pack.h"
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
  probeNow = 3,     // no longer queued: a liveness question is posted to the strand
};

struct innerMsg {
  innerMsgID id = 0;
  std::shared_ptr<void> data;  // not used by any inner message
};

class client : public std::enable_shared_from_this<client> {
 public:
  // Where the inner queue warns that the client falls behind (nothing is dropped).
  static constexpr size_t kInnerMsgChanCapacity = 20;
  // Token asks queued at most: one more would change nothing (the queued ones fetch the
  // token), so past it an ask is merged into them, which bounds the memory a flood of asks
  // from the local server can take.
  static constexpr size_t kTokenAsksQueued = 1024;
  using Duration = std::chrono::steady_clock::duration;

  // Use newClient.
  client(service& owner, mqlib::ws_msg::PeerType peer, std::string address);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Creates a client for `peer` at `address`, adds it to the service's registry and then
  // starts it on its strand (connection, event handling, end and removal from the
  // registry).
  static std::shared_ptr<client> newClient(service& owner, mqlib::ws_msg::PeerType peer,
                                           const std::string& address);

  // --- lifecycle and token upkeep (never wait; callable from any thread) ---
  // Asks the client to stop (queues stopNow); a connection attempt in progress is
  // cancelled as soon as the strand takes the stop.
  void stop();
  // Moves the client to MQConnectFailed: tear-down and a new connection.
  void reConnect();
  // Queues getTokenNow.
  void getTokenFromCloud();
  // Runs `fn` on the client's strand, unless the client has stopped by then.
  void post(std::function<void()> fn);
  // A new group server address and its reconnection, applied together on the strand.
  // False (nothing done) when `ip` is the address last asked for. An attempt still
  // connecting to the old address is cancelled and a new one started.
  bool changeAddress(const std::string& ip);
  // Asks whether the client is alive, without ever waiting. The answer is given by letting
  // go of `answer`: when the client's strand runs the question (at most one question is
  // posted at a time; later ones join it), or at once when the client has ended. A strand
  // held by a stuck handler answers nothing.
  void probe(std::shared_ptr<void> answer);
  // Stores a token and its lifetime, tells the local link and restarts the refresh tick
  // (on the strand).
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
  // Stops every session and empties the map; `then` runs on the strand once each
  // session's end notice has been acknowledged by the broker or has failed, or after 1 s
  // for all of them, whichever comes first (at once when there was none). Call it before
  // the connection is let go of. `byDisconnect` logs each session (a lost or replaced
  // connection).
  void stopTunnels(bool byDisconnect, std::function<void()> then);

  // --- state machine (state.cpp) ---
  // Queues `s` for the strand; never waits, never drops (see keptQueue).
  void setState(state s);
  // The same (kept for the callers that say they must not wait).
  void setStateNoWait(state s);
  // Processes one state; on the strand (or in a test, on a client that is not started).
  void stateProcess(state s);
  // Sends a join request and handles the answer when it comes; `done` (may be empty) gets
  // 0 or -1 on the strand.
  void joinPeer(std::function<void(int)> done = {});
  // Reports a changed CloudState to the local link.
  void updatePeerState(mqlib::ws_msg::CloudState cs);
  mqlib::ws_msg::CloudState getCloudConnectState() const { return stateMachine.cloudState.load(); }

  // --- whole-value reads from any thread ---
  std::string getIP() const;
  void setIP(const std::string& ip);
  std::string getToken() const;
  int64_t getTokenExpire() const;
  int64_t getTokenTimeSec() const;
  std::shared_ptr<mqlib::mq::Client> getMQClient() const;
  // The period the token tick runs with now.
  Duration flushTokenPeriod() const;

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

  // ---- on the strand only ----
  std::shared_ptr<mqlib::mq::Client> mqClient;                // the messaging client in use
  std::shared_ptr<mqLink> link_;                              // its link
  std::shared_ptr<mqlib::protocol::ConnectAttempt> attempt_;  // a factory's attempt running
  uint64_t attemptGen_ = 0;        // the number of the last attempt started
  bool attemptCancelled_ = false;  // attempt_ was cancelled by a stop or an address change
  bool loopRunning_ = false;       // the first connection has ended: events are processed
  bool stopping_ = false;          // a stop is being carried out
  bool ended_ = false;             // destroyed: every later handler returns at once
  bool reconnecting_ = false;      // a reconnection (teardown, delay, attempt) runs
  bool reconnectQueued_ = false;   // another one waits behind it
  boost::asio::steady_timer flushTokenTimer_;  // the token tick
  boost::asio::steady_timer tokenDelayTimer_;  // a token request's delay
  boost::asio::steady_timer reconnectTimer_;   // a reconnection's delay

  // ---- any thread ----
  // The tunnel sessions by key, under tunnelMutex_.
  std::mutex tunnelMutex_;
  std::map<std::string, std::shared_ptr<mqWSClient>> tunnels_;
  stateMachineInfo stateMachine;
  keptQueue<innerMsg> innerMsgChan{kInnerMsgChanCapacity};
  // A token request is pending (from the asking to the end of its answer, however it
  // ends). Written on the strand.
  std::atomic<bool> tokenPending_{false};
  std::atomic<bool> started_{false};        // newClient has started the strand's work
  std::atomic<bool> pumpScheduled_{false};  // a pump is posted and has not begun
  std::atomic<bool> stopAsked_{false};      // stop() has been called
  std::atomic<size_t> tokenAsks_{0};        // getTokenNow queued and not yet taken

  void start();
  // Takes the queued inner messages and states, inner messages first, one at a time.
  void pump();
  void schedulePump();
  void connect(std::function<void(int)> done);
  void connectDone(uint64_t gen, const std::shared_ptr<mqLink>& link,
                   const mqlib::utils::Error& err, std::shared_ptr<mqlib::mq::Client> mq,
                   const std::string& ip, const std::function<void(int)>& done);
  void cancelAttempt();
  void handleStop();
  // The end of the client: "running destroy now" when `fromLoop`, destroy, removal.
  void finish(bool fromLoop);
  void destroy();
  void innerMsgProcess(const innerMsg& m);
  void flushToken();
  void tokenRequest();
  void tokenDone(const mqlib::utils::Error& err, const mqlib::mq::ResMsg& res);
  void armTokenTick(Duration period);
  void joinDone(const std::shared_ptr<mqlib::mq::Client>& mq, const std::string& uuid,
                const mqlib::utils::Error& err, const mqlib::mq::ResMsg& res,
                const std::function<void(int)>& done);
  // Queues an inner message; never waits.
  bool postInner(innerMsgID m);
  // Lets go of the messaging client in use (no longer offered before it is disconnected);
  // the disconnect itself waits for the broker and so is handed off the strand.
  void dropMQClient();
  // Replaces the messaging client and its link; a replaced link is retired.
  void setMQClient(std::shared_ptr<mqlib::mq::Client> c, std::shared_ptr<mqLink> link);

  // state.cpp
  int mqConnectedStateProcess(state old);
  int joinStateProcess(state old);
  int onlineStateProcess(state old);
  void startReconnect();
  void reconnectDone();

  service& owner_;
  const Protocol& proto_;
  const Timing& timing_;
  clientStrand strand_;

  // leaf: ip_, askedIP_, token_, tokenExpire_, getTokenTime_, mqSnap_
  mutable std::mutex fieldMutex_;
  std::string ip_;
  std::string askedIP_;  // the address last asked for (changeAddress), applied or on its way
  std::string token_;
  int64_t tokenExpire_ = 0;
  int64_t getTokenTime_ = 0;
  std::shared_ptr<mqlib::mq::Client> mqSnap_;
  std::atomic<Duration::rep> flushPeriod_{0};

  // Liveness questions (probe). A leaf; answers are let go of once it is released.
  std::mutex probeMutex_;
  std::vector<std::shared_ptr<void>> probeAnswers_;  // waiting for the strand
  bool probePosted_ = false;                         // a question is posted
  bool probeClosed_ = false;                         // the client has ended
};

// Disconnects a messaging client without waiting (DisconnectAsync): the outcome is awaited
// on `ex`, and the client let go of after it.
void disconnectOffStrand(std::shared_ptr<mqlib::mq::Client> mq, boost::asio::any_io_executor ex);

}  // namespace proxy::cloud
