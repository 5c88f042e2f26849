#pragma once
// One WebSocket session tunnelled over the broker: the cloud's messages for the session are
// written to a connection of its own to the local server's tunnel endpoint, and every data
// frame the local server sends back is published to the cloud (message 11) under the
// session's conversation (see lib/mq/ws_server.h). Its cloud client keeps it in the tunnel
// map under its key and ends it with stopNow.
//
// The key is the conversation's sequence number, five digits wide, a colon and the response
// topic ("00023:t/1"), so that no two conversations share one ("t/1" with 23 and "t/12"
// with 3 are told apart). Log lines show the conversation as the peer names it: the
// response topic followed by the number (`logKey`), escaped.
//
// Mechanism. Every session runs on one I/O context shared by all sessions of the process
// (one thread, started with the first session, ended when the last reference to it goes at
// the end of the process); each session has a strand of its own, so a session costs
// sockets, timers and buffers but no thread. On its strand, a session:
//   - connects (up to 5 attempts, 1 s apart, each bounded by the read deadline; the
//     handshake sends the Origin of the endpoint and no subprotocol),
//   - then runs its writer loop: it writes the queued cloud messages one at a time as
//     masked text frames, checks every second whether the cloud has been silent for the
//     idle limit, and leaves the loop on a stop signal; what was queued before the stop
//     (during the connect too) is written first, in order, then the close;
//   - keeps one read outstanding the whole time: a deadline timer beside it only reports
//     that nothing arrived in 5 s (the read is never cancelled, so the stream stays usable);
//     any read error ends the session at once (a reset connection included);
//   - tears down: sends the close frame with status 1000, then at once the end notice
//     (message 9) and removes its key from its cloud client's map; the local server's
//     answer to the close is awaited only to close the socket cleanly (bounded: the socket
//     is closed when it does not answer in time, which is not a failure).
// A message from the local server may be as large as the broker accepts from us (its
// CONNACK's Maximum Packet Size, less the head); a larger one cannot be delivered, and ends
// the session with a warning that names the limit.
// Publishing never waits: the messaging client queues each publish in order and reports
// the outcome later, so a slow broker never holds up the I/O context. While 32 frames (or
// 8 MiB) of the sessions of one messaging client are on their way to its broker, none of
// those sessions reads a further frame until the broker has acknowledged some: the local
// servers then wait in TCP, the proxy's memory stays bounded and the messaging client's
// buffer is never overrun. The gate is per messaging client (tunnelGate, held by its link),
// so a stalled broker never pauses the other peer's sessions.
//
// The queue from the cloud holds at most 20 messages and kTunnelQueueBytes (bounds.h; a
// single larger message when the queue is empty). A message that finds it full waits
// for room without holding a thread: it is kept, in order, in the session's waiting room
// (at most 1,000 messages and 1 MiB) and moved into the queue as the writer takes from it,
// so a burst of a peer's messages reaches the local server whole and in order. A message
// that finds the waiting room full too is dropped with a warning ("ws msg queue of :%s is
// full, drop msg len:%d"): the handler never waits, a flood costs no thread and bounded
// memory, and the session lock is never held while waiting.
//
// Locks: the session lock (`mutex`) guards stop, the two queues and teardown, and is held
// only for those steps (never while waiting). No other lock is taken while it is held; the
// key removal takes the cloud client's tunnel lock, which is never held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/mq/client.h"
#include "lib/mq/ws_server.h"
#include "lib/utils/chan.h"
#include "lib/utils/error.h"
#include "lib/utils/metrics.h"
#include "proxy/cloud/bounds.h"
#include "proxy/manager/status.h"

namespace proxy::cloud {

class client;

using namespace std::chrono_literals;

// The fixed values of the tunnel, handed to every session when it is created. The product
// uses the defaults; tests give their own (tunnel.h: newWSConnectHandler).
struct mqWSConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 18081;  // WebsocketPort
  std::string path = "/wss";
  int connectAttempts = 5;
  std::chrono::milliseconds retryDelay = 1s;
  std::chrono::milliseconds readDeadline = 5s;
  std::chrono::milliseconds idleCheck = 1s;
  std::chrono::milliseconds idleLimit = 11s;
  // Longest wait for the local server's answer to our close frame.
  std::chrono::milliseconds closeBound = 2s;
  size_t queueCapacity = 20;
  size_t queueBytes = kTunnelQueueBytes;  // the queue's bytes (one message always fits)
  // Messages (and their bytes) that wait for room in the queue, per session.
  size_t waitingCapacity = 1000;
  size_t waitingBytes = 1 << 20;
  size_t stopCapacity = 3;
  // Frames of one messaging client's sessions on their way to its broker (sent, not yet
  // acknowledged) beyond which none of them reads a further frame until it has caught up.
  size_t maxInFlight = 32;
  size_t maxInFlightBytes = 8 << 20;
};

class mqWSClient;

// The frames of one messaging client's sessions on their way to its broker, and the
// sessions waiting for them to drop below the bound before they read on.
struct tunnelGate {
  std::mutex mu;
  size_t msgs = 0;
  size_t bytes = 0;
  std::vector<std::weak_ptr<mqWSClient>> paused;
};

// The map key of the conversation `peer`: "%05u:" + response topic.
std::string tunnelKey(const mqlib::mq::PeerInfo& peer);

class mqWSClient : public std::enable_shared_from_this<mqWSClient> {
 public:
  // A session with nothing behind it (no writer, never started): what test doubles build on.
  // `logKey` (escaped for the log) defaults to `key`.
  explicit mqWSClient(std::string key, std::string logKey = {}, mqWSConfig cfg = {});
  virtual ~mqWSClient();
  mqWSClient(const mqWSClient&) = delete;
  mqWSClient& operator=(const mqWSClient&) = delete;

  // A session for the conversation `peerInfo` on `mqClient`, owned by `owner` (whose map
  // it leaves at its end), with the settings `cfg`, paced by `gate` (its connection's; a
  // gate of its own when null). Not started.
  static std::shared_ptr<mqWSClient> newMQWSClient(std::shared_ptr<mqlib::mq::Client> mqClient,
                                                   const mqlib::mq::PeerInfo& peerInfo,
                                                   std::weak_ptr<client> owner,
                                                   const mqWSConfig& cfg,
                                                   std::shared_ptr<tunnelGate> gate = nullptr);

  // The map key (tunnelKey).
  const std::string& key() const { return key_; }
  // The conversation as log lines show it: response topic and number, escaped.
  const std::string& logKey() const { return logKey_; }
  // Holds `token` until the session's end notice has been acknowledged or has failed (let
  // go of at once when the session has no notice left to send).
  void whenNoticeSent(std::shared_ptr<void> token);

  // Asks the session to end; never waits.
  virtual void stopNow();

  // Starts the session on the I/O context: connect, writer loop and reader, teardown, key
  // removal.
  void start();
  // Queues a message from the cloud (dropped with a warning when the session has stopped or
  // the queue is full); never waits.
  void queueFromMQ(std::string msg);
  // The cloud has shown activity (a ping).
  void touch();
  // Publishes to the cloud through the session's writer; logs a failure.
  void sendToPeer(uint8_t code, uint32_t id, std::string data);
  bool stopped() const { return stop.load(); }

  // The session was accepted into its cloud client's map: counted as opened (and its end,
  // with the cause, later).
  void markOpened();
  // Why the session ends; the first cause given wins.
  void noteEnd(mqlib::metrics::TunnelEnd cause);
  // What /debug/state shows of the session.
  manager::status::TunnelView view() const;

  // Sessions alive in the process (created and not yet destroyed).
  static int64_t liveSessions();

  struct conn;  // the local connection and the session's I/O, on its strand

 private:
  // All on the strand. run: the session task (connect, writer loop, teardown, key removal).
  void run();
  // Connect attempt n (1-based) of the local connection.
  void init(int n);
  void connectFailed(int n, const std::string& err);
  void startLoop();
  void onStopSignal();
  void pump();
  void idleCheck();
  // The reader: one read outstanding until the connection ends.
  void readWSClientMsg();
  void armDeadline();
  void resumeRead();
  // A frame towards the cloud was acknowledged (or failed); on the library's threads.
  static void sent(const std::shared_ptr<tunnelGate>& gate, size_t size, const mqWSConfig& cfg);
  // True (and the session registered for a wake-up) when too many frames of the sessions
  // of this connection wait for the broker.
  bool pauseIfTooMuchOut();
  // The largest message accepted from the local server.
  size_t readLimit() const;
  void leaveLoop();
  void destroy();
  void endNotice();
  void removeKey();
  int64_t nowMs() const;

  const std::string key_;
  const std::string logKey_;
  const std::shared_ptr<const mqWSConfig> cfg_;  // shared with the acknowledgements in flight
  int8_t peerType_ = 0;                          // the owning cloud client's peer
  const int64_t startMs_;
  std::atomic<bool> counted_{false};
  std::atomic<uint8_t> endCause_{kNoCause};
  static constexpr uint8_t kNoCause = 255;
  std::atomic<uint64_t> bytesIn_{0};   // written to the local server
  std::atomic<uint64_t> bytesOut_{0};  // sent to the cloud
  std::atomic<bool> open_{false};      // the local connection is made
  std::shared_ptr<tunnelGate> gate_;

  // Session lock: stop, the queues, teardown.
  mutable std::mutex mutex;
  std::atomic<bool> stop{false};
  std::shared_ptr<mqlib::utils::Chan<std::string>> fromMQMsgChan;
  // Messages waiting for room in fromMQMsgChan, in arrival order, and their bytes.
  std::deque<std::string> waiting_;
  size_t waitingBytes_ = 0;
  size_t queuedBytes_ = 0;  // the bytes in fromMQMsgChan, under mutex
  // Whether a message of `len` bytes may go into the queue now; under mutex.
  bool queueHasRoomLocked(size_t len) const;
  // Moves waiting messages into the queue while it has room; under mutex.
  void refillLocked();
  std::shared_ptr<mqlib::utils::Chan<uint8_t>> stopChan;  // null: absent
  // Steady clock, milliseconds: the session start or the last message or ping from the cloud.
  std::atomic<int64_t> updateTime{0};
  std::shared_ptr<mqlib::mq::WSServer> peer;  // under mutex; null after teardown
  std::weak_ptr<client> owner_;
  // Tokens let go of once the end notice is out (whenNoticeSent), under mutex.
  std::vector<std::shared_ptr<void>> noticeWaiters_;
  bool noticeDone_ = false;  // under mutex

  // Strand-only state.
  std::shared_ptr<conn> conn_;
  std::shared_ptr<mqlib::utils::Chan<uint8_t>> loopStop_;  // the stop queue the loop waits on
  bool loopRunning_ = false;
  bool draining_ = false;  // the loop has ended: write what is queued, then tear down
  bool writing_ = false;
  bool reading_ = false;
  // Not reading until the frames on their way to the broker have dropped below the bound.
  std::atomic<bool> readPaused_{false};
};

}  // namespace proxy::cloud
