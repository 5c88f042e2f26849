#pragma once
// One WebSocket session tunnelled over the broker: the cloud's messages for the session are
// written to a connection of its own to the local server's tunnel endpoint, and every data
// frame the local server sends back is published to the cloud (message 11) under the
// session's conversation (see lib/mq/ws_server.h). Its cloud client keeps it in the tunnel
// map under its key and ends it with stopNow.
//
// Mechanism. Every session runs on one I/O context shared by all sessions of the process
// (one thread, started with the first session, ended when the last reference to it goes at
// the end of the process); each session has a strand of its own, so a session costs
// sockets, timers and buffers but no thread. On its strand, a session:
//   - connects (up to 5 attempts, 1 s apart, each bounded by the read deadline; the
//     handshake sends the Origin of the endpoint and no subprotocol),
//   - then runs its writer loop: it writes the queued cloud messages one at a time as
//     masked text frames, checks every second whether the cloud has been silent for the
//     idle limit, and leaves the loop on a stop signal;
//   - keeps one read outstanding the whole time: a deadline timer beside it only reports
//     that nothing arrived in 5 s (the read is never cancelled, so the stream stays usable);
//     any read error ends the session at once (a reset connection included);
//   - tears down: closes the connection with status 1000 (bounded: the socket is closed
//     when the local server does not answer in time), sends the end notice (message 9) and
//     removes its key from its cloud client's map.
// Publishing never waits: the messaging client queues each publish in order and reports
// the outcome later, so a slow broker never holds up the I/O context. While 32 frames (or
// 8 MiB) of all sessions together are on their way to the broker, no session reads a further
// frame until the broker has acknowledged some: the local servers then wait in TCP, the
// proxy's memory stays bounded and the messaging client's own buffer (about 100 messages)
// is never overrun, which would lose frames.
//
// The queue from the cloud holds at most 20 messages. A message that finds it full is
// dropped with a warning ("ws msg queue of :%s is full, drop msg len:%d"): the handler never
// waits, so a flood costs neither threads nor memory, and the session lock is never held
// while waiting.
//
// Locks: the session lock (`mutex`) guards stop, the two queues and teardown, and is held
// only for those steps (never while waiting). It may be taken while the cloud client's
// lock is held; the cloud client's lock is never taken while it is held. The session only
// tries its cloud client's lock (it never waits for it on the I/O context) and tries again
// a little later when the lock is busy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/mq/client.h"
#include "lib/mq/ws_server.h"
#include "lib/utils/chan.h"
#include "lib/utils/error.h"

namespace proxy::cloud {

class client;

using namespace std::chrono_literals;

// The fixed values of the tunnel. The product uses the defaults; tests may change them
// (before any session starts).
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
  // Wait before the key removal tries the cloud client's lock again.
  std::chrono::milliseconds lockRetry = 20ms;
  size_t queueCapacity = 20;
  size_t stopCapacity = 3;
  // Frames of all sessions on their way to the broker (sent, not yet acknowledged) beyond
  // which no session reads a further frame until the broker has caught up.
  size_t maxInFlight = 32;
  size_t maxInFlightBytes = 8 << 20;
};
extern mqWSConfig gMQWSConfig;

class mqWSClient : public std::enable_shared_from_this<mqWSClient> {
 public:
  // A session with nothing behind it (no writer, never started): what test doubles build on.
  explicit mqWSClient(std::string key);
  virtual ~mqWSClient();
  mqWSClient(const mqWSClient&) = delete;
  mqWSClient& operator=(const mqWSClient&) = delete;

  // A session for the conversation `peerInfo` on `mqClient`, owned by `owner` (whose map
  // it leaves at its end). Not started.
  static std::shared_ptr<mqWSClient> newMQWSClient(std::shared_ptr<mqlib::mq::Client> mqClient,
                                                   const mqlib::mq::PeerInfo& peerInfo,
                                                   std::weak_ptr<client> owner);

  // The session key: the response topic of the cloud's connect request followed by its
  // sequence number.
  const std::string& key() const { return key_; }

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
  static void sent(size_t size);
  // True (and the session registered for a wake-up) when too many frames of all sessions
  // wait for the broker.
  bool pauseIfTooMuchOut();
  void leaveLoop();
  void destroy();
  void endNotice();
  void removeKey();
  int64_t nowMs() const;

  const std::string key_;

  // Session lock: stop, the queues, teardown.
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::shared_ptr<mqlib::utils::Chan<std::string>> fromMQMsgChan;
  std::shared_ptr<mqlib::utils::Chan<uint8_t>> stopChan;  // null: absent
  // Steady clock, milliseconds: the session start or the last message or ping from the cloud.
  std::atomic<int64_t> updateTime{0};
  std::shared_ptr<mqlib::mq::WSServer> peer;  // under mutex; null after teardown
  std::weak_ptr<client> owner_;

  // Strand-only state.
  std::shared_ptr<conn> conn_;
  std::shared_ptr<mqlib::utils::Chan<uint8_t>> loopStop_;  // the stop queue the loop waits on
  bool loopRunning_ = false;
  bool writing_ = false;
  bool reading_ = false;
  // Not reading until the frames on their way to the broker have dropped below the bound.
  std::atomic<bool> readPaused_{false};
};

}  // namespace proxy::cloud
