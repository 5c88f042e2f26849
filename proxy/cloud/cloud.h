#pragma once
// The cloud link: what the cloud service and its clients need from the outside world, in
// one place, so that the messaging library can be replaced by doubles in tests, and the
// waits of the link, with the values the product uses.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/mq/client.h"
#include "lib/protocol/school_client.h"
#include "lib/utils/error.h"

namespace mqlib::msg {
class Pack;
}

namespace proxy::cloud {

using namespace std::chrono_literals;

// Waits and periods of the cloud link. The product uses the defaults; tests shorten them.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;
  // Token refresh tick. After every stored token the tick is reset to
  // tokenFlushPeriod - tokenRequestDelay, so that a token is fetched every tokenFlushPeriod.
  Duration tokenFlushPeriod = 7200s;
  // Delay between asking for a token and sending the request (at most one pending).
  Duration tokenRequestDelay = 3s;
  // Wait between tearing down a lost broker connection and connecting again.
  Duration reconnectDelay = 5s;
  // Wait before a refused join is tried again.
  Duration joinRetry = 30s;
};

// The messaging library as the cloud link uses it, in its forms that never wait: a cloud
// client runs on a strand of the I/O context and must not be held by the network. Every
// member is set by DefaultProtocol to the library's own function of the same name.
struct Protocol {
  // The factory of the cloud peer's client (load-balancer exchange, then the connection,
  // retried until a client exists); `onDone` once, on the I/O context.
  using StartSchoolClientFn = std::function<std::shared_ptr<mqlib::protocol::ConnectAttempt>(
      const std::string& version, const std::string& uuid,
      const std::vector<mqlib::mq::TopicQos>& subscribes, mqlib::mq::MessageHandler handler,
      mqlib::mq::ConnectStatusHandler connectHandler, mqlib::protocol::ConnectDone onDone)>;
  // The factory of the group server's client at `broker`; `onDone` once, on the I/O context.
  using StartGroupSchoolClientFn = std::function<std::shared_ptr<mqlib::protocol::ConnectAttempt>(
      const std::string& broker, const std::string& version, const std::string& uuid,
      const std::vector<mqlib::mq::TopicQos>& subscribes, mqlib::mq::MessageHandler handler,
      mqlib::mq::ConnectStatusHandler connectHandler, mqlib::protocol::ConnectDone onDone)>;
  // A correlated request (join, token); `onDone` once, on a library thread or the I/O
  // context, with the answer or the error.
  using SendRequestAsyncFn = std::function<void(mqlib::mq::Client* client, const std::string& topic,
                                                const mqlib::msg::Pack* body, uint32_t answerID,
                                                mqlib::protocol::RequestDone onDone)>;
  // A host address list; none when the system could not list the addresses.
  using HostListFn = std::function<std::optional<std::vector<std::string>>()>;

  StartSchoolClientFn StartSchoolClient;
  StartGroupSchoolClientFn StartGroupSchoolClient;
  SendRequestAsyncFn SendRequestAsync;
  HostListFn GetHostIP;
  HostListFn GetHostMac;
};

// The library's functions.
Protocol DefaultProtocol();

// The configured cloud host (cloud_server.host of the proxy configuration).
std::string DefaultCloudHost();

// Creates the process-wide cloud service for the program version `version` and registers
// it as the ICloud of the service registry. Called once at start-up.
void Initialize(const std::string& version);

}  // namespace proxy::cloud
