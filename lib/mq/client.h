#pragma once
// One connection to one MQTT 5 broker, with request/response messaging on top: payload
// heads, sequence numbers and response matching, hellos and subscriptions on every
// (re)connection, connection-state reports to the owner, a give-up rule after repeated
// connect failures, and one handler for inbound requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/mq/client_info.h"
#include "lib/mq/sequence.h"
#include "lib/mq/topic/topic.h"
#include "lib/utils/error.h"
#include "lib/utils/optional_int.h"

namespace mqlib::mq {

struct TopicQos {
  std::string Topic;
  uint8_t Qos = 0;
};

// A message configured in advance (hello, will).
struct Message : TopicQos {
  std::string Body;  // without head
  bool Retained = false;
};

enum ConnectState : uint8_t {
  Disconnect = 0,
  Connecting = 1,
  ConnectSuccess = 2,
  ConnectDone = 3,
};

// Where to answer an inbound request.
struct PeerInfo {
  std::string responseTopic;
  uint16_t seqID = 0;
  std::string GetPeerID() const { return responseTopic + std::to_string(seqID); }
};

class Client;

// (client, parsed topic, body, requester or none). Runs on the library's delivery task.
using MessageHandler = std::function<utils::Error(Client*, const topic::Value&, std::string_view,
                                                  const std::optional<PeerInfo>&)>;
// (client, new state). Called on the client's strand (its I/O context): only queue.
using ConnectStatusHandler = std::function<void(Client*, ConnectState)>;

struct Config {
  std::vector<Message> Hellos;
  Message Wills;
  std::vector<TopicQos> SubscribeParam;
  std::vector<TopicQos> Subscribes;
  std::string ResponseTopic;
  std::string Broker;
  int64_t ClientID = 0;
  ConnectStatusHandler ConnectHandler;
  ClientInfo Info;  // the embedded ClientInfo
  // Seconds a request of this client waits for its answer, and the Message Expiry Interval
  // of its requests and replies; 0: kDefaultRequestTimeout.
  uint32_t RequestTimeout = 0;
  // Which peer the client talks to (the local link's PeerType: 1 group, 2 cloud; 0 none),
  // for the process's metrics only.
  int8_t Peer = 0;
  // The broker's password (user "web"; never logged) and, for a broker reached with TLS,
  // the PEM file of the CA it is verified against (tls.h). The creator reads both from the
  // library record (cloud_server.broker_password, broker_ca_file).
  std::string BrokerPassword;
  std::string BrokerCAFile;
  // The I/O context the client's connection runs on (its steps, timers and callbacks, on a
  // strand of its own); none: the daemon's (lib/utils/io.h). Tests give their own.
  boost::asio::io_context* IO = nullptr;
};

// MQTT's own largest packet (the Remaining Length's limit plus the fixed header).
constexpr uint32_t kMQTTMaxPacket = 268435460u;
// The largest packet a messaging client accepts from its broker, announced in CONNECT so
// that the broker refuses to send more: a request, a tunnelled message or a relay's body
// is held in memory whole, and the box is small. The link's inbox holds 16 MiB in all.
constexpr uint32_t kMaxInboundPacket = 16u << 20;

// The request time-out in seconds of a client whose Config names none, and of the cloud's
// side of a broker connection (cloud_conn.h).
inline constexpr uint32_t kDefaultRequestTimeout = 3;
// The error "peer is nil".
utils::Error peerIsEmpty();

// A client is always held by a shared_ptr (NewClient): a callback given only its raw
// pointer gets a reference with weak_from_this(), which fails once its destruction began.
class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;

  virtual utils::Error SendSyncRequestMessage(const std::string& topic, uint8_t qos,
                                              std::string_view body, utils::U32 expect,
                                              ResMsg& out) = 0;
  virtual utils::Error SendRequestMessage(const std::string& topic, uint8_t qos,
                                          std::string_view body) = 0;
  virtual utils::Error SendResponseMessage(const std::optional<PeerInfo>& peer, uint8_t code,
                                           uint32_t msgID, std::string_view body) = 0;
  virtual utils::Error SendRetainMessage(const std::string& topic, std::string_view body) = 0;
  // Like SendResponseMessage, but returns at once: the publish is queued behind the ones
  // queued before it on this client (they reach the broker in that order) and `onDone`
  // runs later with the outcome (the broker's acknowledgement, or the error), on a thread
  // of the library: it must be short and must not wait. It is always called once, also
  // when the send fails at once. (The default waits; the broker client overrides it.)
  virtual void SendResponseMessageAsync(const std::optional<PeerInfo>& peer, uint8_t code,
                                        uint32_t msgID, std::string_view body,
                                        std::function<void(const utils::Error&)> onDone) {
    auto err = SendResponseMessage(peer, code, msgID, body);
    if (onDone) onDone(err);
  }
  // How a correlated request sent without waiting ended: its answer, or the error.
  using AnswerHandler = std::function<void(const utils::Error&, ResMsg)>;
  // SendSyncRequestMessage without waiting: takes a number whose answer may come only on
  // this client, under its own response topic (any other "answer" is dropped), publishes
  // the request and returns at once. `onDone` runs exactly once, on `ex` (never inside this
  // call): with the answer, or with the error of the send ("mq connect is nil", the
  // publish's error, "publish timeout" when the broker has not taken it within 10 s, the
  // pool's "seq id has empty"), "wait response payload time out" when no answer came within
  // the request time-out after the broker took the request, or "sequence pool closed". The
  // time-out is an Asio timer on `ex`; the number is free again however the request ends,
  // and an answer that comes later is dropped. A request made while a connection comes up
  // goes out after that connection's hellos and SUBSCRIBE. (The default waits in
  // SendSyncRequestMessage; the broker client overrides it.)
  virtual void SendCorrelatedRequestAsync(const std::string& topic, uint8_t qos,
                                          std::string_view body, utils::U32 expect,
                                          boost::asio::any_io_executor ex, AnswerHandler onDone);
  // Like SendRequestMessage, but returns at once: the publish is queued behind the ones
  // queued before it on this client and `onDone` (optional) gets the outcome later, on a
  // thread of the library (short, never waiting); always called once. (The default waits;
  // the broker client overrides it.)
  virtual void SendRequestMessageAsync(const std::string& topic, uint8_t qos, std::string_view body,
                                       std::function<void(const utils::Error&)> onDone) {
    auto err = SendRequestMessage(topic, qos, body);
    if (onDone) onDone(err);
  }
  // Like SendRetainMessage, but returns at once: the retained publish (QoS 1) is queued
  // behind the ones queued before it on this client and `onDone` (optional) gets the
  // outcome later, on a thread of the library (short, never waiting); always called once.
  // (The default waits; the broker client overrides it.)
  virtual void SendRetainMessageAsync(const std::string& topic, std::string_view body,
                                      std::function<void(const utils::Error&)> onDone) {
    auto err = SendRetainMessage(topic, body);
    if (onDone) onDone(err);
  }
  // The largest packet the broker accepts from this client: its CONNACK's Maximum Packet
  // Size, or kMQTTMaxPacket when it named none (or before the first connection).
  virtual uint32_t MaxPacketSize() const { return kMQTTMaxPacket; }
  // Stops the client for good (DISCONNECT with reason code 4, within 5 s).
  virtual utils::Error Disconnect() = 0;
  // Like Disconnect, but never waits: the DISCONNECT is handed to the library and its
  // outcome awaited (within 5 s, on an Asio timer) on `ex`, where `onDone` then runs once
  // with what Disconnect would return. For callers on an I/O context. (The default runs
  // Disconnect at once; the broker client overrides it.)
  virtual void DisconnectAsync(boost::asio::any_io_executor ex,
                               std::function<void(const utils::Error&)> onDone) {
    utils::Error err = Disconnect();
    boost::asio::post(ex, [err, onDone = std::move(onDone)] {
      if (onDone) onDone(err);
    });
  }

  virtual uint32_t GetClientID() const = 0;
  virtual int64_t GetLoadBalanceClientID() const = 0;
  virtual const Config& GetConfig() const = 0;
};

// Validates, starts connecting on the I/O context (Config::IO) and returns at once.
utils::Error NewClient(const std::string& mqttClientID, const Config* config,
                       MessageHandler handler, std::shared_ptr<Client>& out);

}  // namespace mqlib::mq
