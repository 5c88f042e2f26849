#pragma once
// The cloud's side of the conversation with school nodes: one connection to a broker that
// sends requests to a node's input topics and reads the answers, and reads what nodes
// publish on their output topics. It speaks through the same payload heads, topics and
// sequence pool as the node's own client, so the two sides cannot disagree on the wire.
//
// Mechanism:
//   - Connect makes one connection (managedConn) with the caller's user and password, Clean
//     Start and no will, and waits, with a bound, for the first attempt's outcome. A failed
//     first attempt is not retried: it is classified (CA file unusable, broker certificate
//     not trusted, credentials refused, broker unreachable) and the connection dropped, so a
//     command-line tool can say at once what is wrong. Once up, a lost link is made again by
//     managedConn, and every connection up subscribes again (the response base, then the
//     caller's filters).
//   - Requests take a number of the process-wide sequence pool (gSequence), carry the
//     response base as Response Topic, and wait for the answer the pool hands over. Every
//     received response is handed to the pool by its sequence number and this connection
//     as its owner, as the node's client does: only this connection's requests can be
//     answered through it. A Conversation keeps one number of the pool's long range for as
//     long as it lives (a tunnel session: many answers under one number).
//   - Everything else received (a node's hello, status, will, its own requests) goes to the
//     bounded inbox. When the inbox is full the message is counted as dropped (Dropped())
//     and a warning is logged: Paho's receive thread never waits.
//
// Threads: Paho's receive thread (delivery: pool or inbox, never waits), the connection's
// handlers on a strand of the process's I/O context (lib/utils/io.h: attempts, connection
// up with its asynchronous subscribe), and the owner's thread(s) that send and read. The
// owner destroys the connection from its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mq/payload.h"
#include "lib/mq/sequence.h"
#include "lib/mq/topic/topic.h"
#include "lib/utils/chan.h"
#include "lib/utils/error.h"

namespace mqlib::mq {

class managedConn;

struct CloudConnOptions {
  std::string Broker;                // broker URL: tcps://host:1884, ssl://, tcp://, ...
  std::string CAFile;                // PEM file: the only trust anchors of a TLS broker connection
  std::string User;                  // broker user name
  std::string Password;              // never logged
  std::string ClientID;              // MQTT client ID (unique per connection)
  std::string ResponseBase;          // Response Topic of every request, e.g. "s/r/<client ID>/"
  std::vector<std::string> Filters;  // further subscriptions (QoS 1), e.g. "s/o/<uuid>/#"
  std::chrono::milliseconds ConnectTimeout{5000};
  size_t InboxCapacity = 256;
};

// Why Connect failed.
enum class ConnectFailure : uint8_t {
  None = 0,
  CAUnusable,     // the CA file cannot be read or holds no PEM certificate
  TLSUntrusted,   // the broker's certificate is not signed by that CA or names another host
  NotAuthorized,  // the broker refused the user name or password
  Unreachable,    // nobody answers at the broker's address (or the URL is unusable)
};

// One received message that is not a response, or a change of the link.
struct Inbound {
  enum Kind : uint8_t { Message, LinkDown, LinkUp };
  Kind kind = Message;
  std::string Topic;
  topic::Value Value;  // the parsed topic
  head Head;           // isReq set for requests and unsolicited messages
  std::string Body;
  bool Retained = false;
  std::chrono::system_clock::time_point At;
};

// Why Request failed.
enum class RequestFailure : uint8_t { None = 0, NotSent, NoAnswer };

class CloudConn;

// One sequence number kept for a conversation of many messages (a tunnel session): every
// message sent through it carries that number, and every answer under it lands in
// Answers() (capacity 30). The number goes back to the pool when the conversation ends.
class Conversation {
 public:
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  uint16_t SeqID() const { return seq_; }
  // The answers under this number, in order; one that finds it full is dropped (logged).
  resMsgChan& Answers() { return *answers_; }
  // Publishes `body` to `topic` (QoS 1) behind a request head with this conversation's
  // number and the connection's response base; waits for the broker's acknowledgement.
  utils::Error Send(const std::string& topic, std::string_view body);

 private:
  friend class CloudConn;
  Conversation(CloudConn* conn, uint16_t seq, uint64_t ticket, std::shared_ptr<resMsgChan> answers)
      : conn_(conn), seq_(seq), ticket_(ticket), answers_(std::move(answers)) {}
  CloudConn* conn_;
  uint16_t seq_;
  uint64_t ticket_;
  std::shared_ptr<resMsgChan> answers_;
};

class CloudConn {
 public:
  // Connects and subscribes (response base first, then Filters). On failure `why` tells
  // the kind and the error its text; nothing is left running.
  static utils::Error Connect(const CloudConnOptions& opts, std::unique_ptr<CloudConn>& out,
                              ConnectFailure& why);
  ~CloudConn();
  CloudConn(const CloudConn&) = delete;
  CloudConn& operator=(const CloudConn&) = delete;

  // A correlated request: publishes `body` to `topic` (QoS 1) behind a request head with a
  // fresh number of the pool's short range, with the response base as Response Topic and
  // the time-out as Message Expiry Interval, and waits up to `timeout` for the answer under
  // that number whose message ID is `expect` (0: any). Answers with another ID are skipped.
  utils::Error Request(const std::string& topic, std::string_view body, uint32_t expect,
                       std::chrono::milliseconds timeout, ResMsg& out, RequestFailure& why);
  // Publishes `body` behind a request head (fresh number, given back at once) and no
  // Response Topic: for messages that get no answer. Waits for the acknowledgement.
  utils::Error Send(const std::string& topic, std::string_view body);
  // A conversation on a number of the pool's long range.
  utils::Error OpenConversation(std::unique_ptr<Conversation>& out);

  // Messages that are not responses, and link changes, in the order received.
  utils::Chan<Inbound>& Inbox() { return inbox_; }
  // Messages lost because the inbox was full.
  uint64_t Dropped() const { return dropped_.load(); }

  // DISCONNECT (normal) within `deadline`; no reconnection afterwards.
  void Close();

  const CloudConnOptions& Options() const { return opts_; }

  struct tlsState;  // TLS settings and the library's last TLS error (internal)

 private:
  friend class Conversation;
  explicit CloudConn(const CloudConnOptions& opts);
  utils::Error publish(const std::string& topic, const std::string& data, bool withResponseTopic,
                       uint32_t expirySeconds);
  void deliver(std::string_view topicText, std::string_view payload, bool retained);
  void linkChange(Inbound::Kind kind);

  CloudConnOptions opts_;
  utils::Chan<Inbound> inbox_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> everUp_{false};
  const uint64_t owner_ = sequence::NewOwnerID();  // whose answers the pool hands over
  std::unique_ptr<managedConn> conn_;
};

// The Paho URI scheme of `broker` asks for TLS.
bool BrokerUsesTLS(std::string_view broker);

}  // namespace mqlib::mq
