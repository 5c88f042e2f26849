#pragma once
// A school node's messaging clients: the configuration (topics, hello, will, response
// subscription), the factories for the cloud peer and the group server peer (retrying
// until a client exists), the node status, and senders that take a message body.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// waits of 1, 2, 4 ... 600 s until a client exists.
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
// later, on a thread of the library or on the I/O context (lib/utils/io.h): short, never
// waiting (post to your strand).
void SendRequestAsync(mq::Client* client, const std::string& topic, const msg::Pack* body,
                      uint32_t answerID, RequestDone onDone);

// A factory's attempts at a client, running until one exists or the attempt is cancelled.
class ConnectAttempt {
 public:
  virtual ~ConnectAttempt() = default;
  // Ends the attempts: once it has returned, no further client is created, and one created
  // but not yet handed to `onDone` is disconnected; `onDone` then runs with an error.
  virtual void Cancel() = 0;
};
// A factory's outcome: the client, or the error of a cancelled attempt.
using ConnectDone = std::function<void(const utils::Error&, std::shared_ptr<mq::Client>)>;
// NewSchoolClient and NewGroupSchoolClient without waiting: the same attempts and retry
// waits, and `onDone` once, on the I/O context.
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
