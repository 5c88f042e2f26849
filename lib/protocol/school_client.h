#pragma once
// A school node's messaging clients: the configuration (topics, hello, will, response
// subscription), the factories for the cloud peer and the group server peer (retrying
// until a client exists), the node status, and senders that take a message body.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/mq/client.h"
#include "lib/utils/error.h"

namespace mqlib::msg {
class Pack;
}

namespace mqlib::protocol {

// An empty version ends the process ("please input version").
void versionCheck(const std::string& version);

// Adds the node's response base, hello, will and response subscription to `cfg`.
utils::Error GetDefaultConfig(mq::Config& cfg);

// The client for the cloud peer: load-balancer exchange, then "school__<id>". Retries with
// waits of 1, 2, 4 ... 600 s until a client exists. Waits: it runs StartSchoolClient's
// attempts on an I/O context of its own on the calling thread (tools, tests).
utils::Error NewSchoolClient(const std::string& version, const std::string& uuid,
                             const std::vector<mq::TopicQos>& subscribes,
                             mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler,
                             std::shared_ptr<mq::Client>& out);

// The client for the group server's broker: the UUID is the MQTT client ID, ClientID 0.
utils::Error NewGroupSchoolClient(const std::string& broker, const std::string& version,
                                  const std::string& uuid,
                                  const std::vector<mq::TopicQos>& subscribes,
                                  mq::MessageHandler handler,
                                  mq::ConnectStatusHandler connectHandler,
                                  std::shared_ptr<mq::Client>& out);

// Publishes the retained node status (state 1); 0, or -1 without a client / unknown type.
int SendNodeStatus(mq::Client* client);

// Answers an inbound request with `body` (errors: "mqtt client is nil", "invalid msg").
utils::Error SendResponseMsg(mq::Client* client, const std::optional<mq::PeerInfo>& peer,
                             uint8_t code, uint32_t answerID, const msg::Pack* body);
// The same without waiting: `onDone` gets the outcome once, later, on a library thread or
// at once when the send cannot start (see Client::SendResponseMessageAsync).
void SendResponseMsgAsync(mq::Client* client, const std::optional<mq::PeerInfo>& peer, uint8_t code,
                          uint32_t answerID, const msg::Pack* body,
                          std::function<void(const utils::Error&)> onDone);

// Sends a correlated request and waits for the answer (expected ID counts when not 0).
utils::Error SendSyncRequest(mq::Client* client, const std::string& topic, const msg::Pack* body,
                             uint32_t answerID, mq::ResMsg& out);

// ---- the same without waiting ----

// How a request sent without waiting ended: the answer, or the error (no client, a failed
// send, no answer within the client's request time-out).
using RequestDone = std::function<void(const utils::Error&, mq::ResMsg)>;
// Sends a correlated request like SendSyncRequest and returns at once. `onDone` runs once,
// later (never inside this call), on the I/O context (lib/utils/io.h): short, never
// waiting (post to your strand). Its errors: "mqtt client is nil", "invalid msg", a body's
// encoding error, and those of Client::SendCorrelatedRequestAsync ("mq connect is nil", a
// publish error, "seq id has empty", "wait response payload time out" after the client's
// request time-out). Only an answer that comes on `client`, under its own response topic,
// with the expected ID (when not 0) counts; the sequence number is free again however the
// request ends. The request does not keep the client alive: `onDone` runs also when the
// client goes first (with the send's error or the time-out).
void SendRequestAsync(mq::Client* client, const std::string& topic, const msg::Pack* body,
                      uint32_t answerID, RequestDone onDone);
// The same with `onDone` and the time-out's timer on `ex`.
void SendRequestAsync(boost::asio::any_io_executor ex, mq::Client* client, const std::string& topic,
                      const msg::Pack* body, uint32_t answerID, RequestDone onDone);

// A factory's attempts at a client, running until one exists or the attempt is cancelled.
// The attempts run on a strand of the I/O context; the retry waits are Asio timers and the
// load-balancer exchange runs on the shared HTTP pool, so no thread is held meanwhile.
class ConnectAttempt {
 public:
  virtual ~ConnectAttempt() = default;
  // Ends the attempts (from any thread, any number of times): once it has returned, no
  // further client is created, and one created but not yet handed to `onDone` is
  // disconnected (on the reaper's task when Cancel runs on the I/O thread); `onDone` then
  // runs with the error "connection attempt cancelled", unless it has run already. An
  // exchange with the load balancer in flight is left to end; its answer is ignored.
  virtual void Cancel() = 0;
};
// A factory's outcome: the client, or the error of a cancelled attempt.
using ConnectDone = std::function<void(const utils::Error&, std::shared_ptr<mq::Client>)>;
// NewSchoolClient and NewGroupSchoolClient without waiting: the same attempts, log lines
// and retry waits, and `onDone` once, later (never inside this call), on the I/O context.
// The attempts end only by a client or by Cancel; the handle keeps nothing alive that the
// attempts need (dropping it does not cancel them).
std::shared_ptr<ConnectAttempt> StartSchoolClient(const std::string& version,
                                                  const std::string& uuid,
                                                  const std::vector<mq::TopicQos>& subscribes,
                                                  mq::MessageHandler handler,
                                                  mq::ConnectStatusHandler connectHandler,
                                                  ConnectDone onDone);
std::shared_ptr<ConnectAttempt> StartGroupSchoolClient(
    const std::string& broker, const std::string& version, const std::string& uuid,
    const std::vector<mq::TopicQos>& subscribes, mq::MessageHandler handler,
    mq::ConnectStatusHandler connectHandler, ConnectDone onDone);

}  // namespace mqlib::protocol
