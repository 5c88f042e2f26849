#pragma once
// A managed MQTT 5 connection over Paho C's MQTTAsync API: it connects in the background,
// reports every failed attempt, reconnects after a loss, and offers publish, subscribe and
// disconnect calls, each either waiting for the broker's answer with a bound or reporting
// it later.
//
// Paho's own automatic reconnect reports only its first failure and checks its time-outs
// coarsely, so this layer drives the attempts itself: one attempt at a time, each bounded
// by its own deadline (connectTimeout), `retryDelay` between failed attempts, and a new
// attempt right after a loss (no sooner than one second after the lost connection came
// up, so that a broker that drops every connection at once is not hammered).
//
// Threads (docs/ARCHITECTURE.md): none of its own. The attempts, their time-outs and
// delays (Asio timers) and the reconnection run as handlers on the executor the creator
// gives (a strand: its owner's, so that the owner's own handlers and these never run at
// once). Paho's callbacks only record what happened and post to that executor. The
// handlers call onConnectError, onConnectionUp, onClientError and onServerDisconnect on
// it: they must not wait (onConnectionUp subscribes and publishes with SubscribeAsync and
// PublishAsync). Paho's receive thread calls onPublishReceived for every PUBLISH: it must
// return quickly and must not wait for a publish acknowledgement (it would wait for its own
// thread): Publish() called on a Paho thread returns once the message is queued.
//
// Lifetime: the owner calls Disconnect() or Cancel(), then destroys the object (never
// inside one of its callbacks, and not on the executor's thread: destruction waits; that
// thread runs in a ReleaseScope, so that no owner is released there).
// Destruction waits, with bounds, for a connect attempt still in flight and closes the
// link before the Paho handle is released, so no callback runs after the destructor
// returns; a handler of this connection that is running meanwhile is waited for.
// Destroying the process's last connection also waits, bounded, until Paho's own threads
// have ended: nothing of the library runs on once every connection is gone (e.g. while
// the process ends).

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/mq/broker_url.h"
#include "lib/utils/chan.h"
#include "lib/utils/error.h"

namespace mqlib::mq {

struct connWill {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
  uint32_t delayInterval = 0;  // Will Delay Interval property (24); 0: not sent
};

struct connOptions {
  brokerURL broker;
  std::string clientID;
  std::string username;
  std::string password;  // never logged
  int keepAlive = 10;
  bool cleanStart = false;
  std::optional<connWill> will;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds retryDelay{5000};
  // The largest packet we accept, announced in CONNECT (Maximum Packet Size): the broker
  // then refuses to send us anything larger. 0 announces nothing.
  uint32_t maxPacketSize = 0;
  // Filled by the owner when broker.tls is set; the strings it points to must live as long
  // as the connection (see tlsKeepAlive).
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  std::shared_ptr<void> tlsKeepAlive;

  // The options as a log text; the password is shown empty.
  std::string Text() const;
};

// One received PUBLISH, valid during the callback only.
struct receivedMessage {
  std::string_view topic;
  std::string_view payload;
  const std::string* responseTopic = nullptr;  // the Response Topic property, when present
  int qos = 0;
  bool retained = false;
};

class managedConn;

// The size in bytes of a received PUBLISH packet as it was on the wire (fixed header,
// topic, packet identifier, properties, payload), from what Paho hands over.
uint64_t receivedPacketSize(size_t topicLen, const MQTTAsync_message* msg);

struct publishProps;
// The size in bytes of the PUBLISH packet that Publish/PublishAsync write for these.
uint64_t publishPacketSize(size_t topicLen, size_t payloadLen, int qos, const publishProps* props);

struct connCallbacks {
  std::function<void(managedConn*)> onConnectionUp;
  std::function<void(const utils::Error&)> onConnectError;
  std::function<void(const utils::Error&)> onClientError;
  // reason code, whether the packet had properties, its reason string
  std::function<void(int, bool, const std::string&)> onServerDisconnect;
  std::function<void(const receivedMessage&)> onPublishReceived;
};

struct publishProps {
  std::string responseTopic;              // empty: not sent
  std::optional<uint32_t> messageExpiry;  // Message Expiry Interval (seconds)
};

struct subscribeEntry {
  std::string topic;
  int qos = 0;
};

class managedConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the Paho handle; nothing connects before Start(). `ex`: the executor (a strand)
  // on which the connection's handlers and callbacks run.
  static utils::Error Create(connOptions opts, connCallbacks cb, boost::asio::any_io_executor ex,
                             std::unique_ptr<managedConn>& out);
  ~managedConn();
  managedConn(const managedConn&) = delete;
  managedConn& operator=(const managedConn&) = delete;

  // Runs once on the executor: when the first connection is up (no error), or when the
  // connection is cancelled or shut down before that (error "context canceled"). Set it
  // before Start().
  void OnFirstOutcome(std::function<void(const utils::Error&)> fn) { onFirst_ = std::move(fn); }
  // Starts connecting (once).
  void Start();
  // Stops connecting and reconnecting; never blocks. A link that is up stays up until
  // Disconnect() or destruction.
  void Cancel();
  bool Cancelled() const { return shutdown_.load(); }
  // Stops reconnecting and, when the link is up, sends DISCONNECT with `reasonCode` and
  // waits for it to be written, up to `deadline`. A link that is down already is no
  // failure (no error): there is nothing to close.
  utils::Error Disconnect(int reasonCode, Clock::time_point deadline);
  // The same without waiting: `done` runs once on `ex` with the outcome, at the latest
  // `bound` after the call (then "disconnect timeout"). The object may be destroyed before.
  void DisconnectAsync(int reasonCode, boost::asio::any_io_executor ex, Clock::duration bound,
                       std::function<void(const utils::Error&)> done);

  // Publishes and waits for the acknowledgement (QoS 1/2) or the write (QoS 0), up to
  // `deadline`. Fails at once when the link is down. On a Paho thread it does not wait.
  // A publish the broker would refuse fails at once too, before it reaches Paho: a topic
  // (or Response Topic) that breaks MQTT's rules (topic::TopicNameProblem), or a packet
  // above the broker's Maximum Packet Size. So does PublishAsync.
  utils::Error Publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                       const publishProps* props, Clock::time_point deadline);
  // Queues a publish and returns at once; `done` runs once with the outcome: the
  // acknowledgement (QoS 1), the write (QoS 0), a failure, or the connection's end. It runs
  // on a Paho thread, on the caller's thread when the send fails at once, or in the
  // destructor: it must be short and must not wait.
  void PublishAsync(const std::string& topic, std::string_view payload, int qos, bool retained,
                    const publishProps* props, std::function<void(const utils::Error&)> done);
  // One SUBSCRIBE with every entry, each with No Local set, Retain As Published clear and
  // Retain Handling 0; waits for the SUBACK up to `deadline`. `connectionDown` tells a
  // failure because there is no connection at that moment (or it went away while the
  // SUBSCRIBE was pending).
  utils::Error Subscribe(const std::vector<subscribeEntry>& entries, Clock::time_point deadline,
                         bool& connectionDown);
  // The same without waiting: `done` (error, connectionDown) runs once on the connection's
  // executor, at the latest `bound` after the call (then "subscribe timeout"), unless the
  // connection has been destroyed by then.
  void SubscribeAsync(const std::vector<subscribeEntry>& entries, Clock::duration bound,
                      std::function<void(const utils::Error&, bool)> done);

  const connOptions& Options() const { return opts_; }
  // The largest packet the broker accepts from us, as its last CONNACK named it (Maximum
  // Packet Size); 0 when it named none (MQTT's own maximum then holds).
  uint32_t BrokerMaxPacketSize() const { return brokerMaxPacket_.load(); }

 private:
  struct life;  // what the executor's handlers hold (see the .cpp)

  managedConn(connOptions opts, connCallbacks cb, boost::asio::any_io_executor ex);

  // Why a publish must not go out (see Publish), or no error.
  utils::Error checkPublish(const std::string& topic, std::string_view payload, int qos,
                            const publishProps* props) const;

  // Runs `fn(*this)` on the executor unless the object is gone by then.
  void onExecutor(std::function<void(managedConn&)> fn);
  // The driver's steps, all on the executor.
  enum class phase { idle, waitPrevious, attempting, retrying, up, reconnectWait, stopped };
  void arm(int which, Clock::duration d, void (managedConn::*step)());
  void disarm();
  void nextAttempt();
  void previousDidNotReport();
  void beginAttempt();
  void attemptTimedOut();
  void attemptReported();
  void attemptFailed(const utils::Error& err);
  void retryDelayOver();
  void linkUp();
  void linkLost();
  void stopped();
  void reportFirst(const utils::Error& err);
  // Marks the shutdown and stops the driver (never blocks).
  void shutDown();

  static void onConnectSuccess(void* ctx, MQTTAsync_successData5* data);
  static void onConnectFailure(void* ctx, MQTTAsync_failureData5* data);
  static void onConnectionLost(void* ctx, char* cause);
  static void onDisconnected(void* ctx, MQTTProperties* props, enum MQTTReasonCodes rc);
  static int onMessageArrived(void* ctx, char* topic, int topicLen, MQTTAsync_message* msg);
  // A PUBLISH above opts_.maxPacketSize arrived: DISCONNECT with 0x95, then endLink.
  void refuseTooLarge(uint64_t size);
  // Ends the link that is up (as a loss: the driver connects anew).
  void endLink(const char* why);

  connOptions opts_;
  connCallbacks cb_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<life> life_;
  MQTTAsync handle_ = nullptr;

  // Connect options handed to Paho (kept for the lifetime of the handle).
  MQTTAsync_willOptions will_ = MQTTAsync_willOptions_initializer;
  MQTTProperties willProps_ = MQTTProperties_initializer;
  MQTTProperties connectProps_ = MQTTProperties_initializer;
  MQTTAsync_connectOptions connOpts_ = MQTTAsync_connectOptions_initializer5;

  std::atomic<bool> shutdown_{false};
  std::atomic<bool> started_{false};
  // The link that is up is being ended for a packet too large (reset at each connection).
  std::atomic<bool> closingTooLarge_{false};

  // The driver's state: only on the executor.
  phase phase_ = phase::idle;
  bool haveLastUp_ = false;
  Clock::time_point lastUp_{};
  bool watching_ = false;  // an abandoned attempt may still bring the link up
  bool firstReported_ = false;
  std::function<void(const utils::Error&)> onFirst_;

  // Guards everything below (written by Paho's callbacks too).
  std::mutex mu_;
  std::condition_variable cv_;
  bool attemptInFlight_ = false;  // a connect call has not reported its outcome yet
  bool attemptDone_ = false;
  bool attemptOK_ = false;
  std::atomic<uint32_t> brokerMaxPacket_{0};
  utils::Error attemptErr_;
  bool linkUp_ = false;        // between a successful connect and the loss of that link
  bool linkDown_ = false;      // the link that was up has been lost
  bool downByServer_ = false;  // ... by a DISCONNECT from the broker
  int downReason_ = 0;
  bool downHasProps_ = false;
  std::string downReasonString_;
  bool disconnecting_ = false;
  std::string downText_;  // why we ended the link ourselves (empty: lost)
};

}  // namespace mqlib::mq
