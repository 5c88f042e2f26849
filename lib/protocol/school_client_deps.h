#pragma once
// What the client factories depend on, replaceable for tests: the load-balancer exchange,
// the client creation, the identity built locally for the group server, where the attempts
// run and how long a second of their retry waits lasts. The product uses
// defaultFactoryDeps(): the real exchange on the shared HTTP pool, mq::NewClient, the
// daemon's I/O context and real seconds (waits of 1, 2, 4 ... 600 s).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/mq/client.h"
#include "lib/mq/client_info.h"
#include "lib/protocol/school_client.h"
#include "lib/utils/error.h"

namespace mqlib::protocol {

// The part of the load balancer's answer the factory uses.
struct authResult {
  int64_t ID = 0;
  std::string Broker;
};

// How one load-balancer exchange ended: the error, or the answer and the identity sent.
using authDone = std::function<void(const utils::Error&, authResult, mq::ClientInfo)>;

struct factoryDeps {
  // One load-balancer exchange, without waiting: (uuid, client name, client type, version,
  // done). `done` runs once, on any thread.
  std::function<void(const std::string&, const std::string&, uint8_t, const std::string&, authDone)>
      auth;
  // The identity of the node, built locally (group server).
  std::function<mq::ClientInfo(const std::string&, const std::string&, uint8_t, const std::string&)>
      clientInfo;
  // Creates a client (returns at once: it connects in the background).
  std::function<utils::Error(const std::string&, const mq::Config*, mq::MessageHandler,
                             std::shared_ptr<mq::Client>&)>
      newClient;
  // Where the attempts, their retry timer and the outcome run (a strand of it).
  boost::asio::any_io_executor executor;
  // The length of one second of a retry wait.
  std::chrono::steady_clock::duration second = std::chrono::seconds(1);
  // Told of every retry wait as it begins, in seconds (optional).
  std::function<void(int seconds)> onWait;
};

factoryDeps defaultFactoryDeps();

// The factories with their dependencies given, without waiting.
std::shared_ptr<ConnectAttempt> startSchoolClientWith(
    const factoryDeps& deps, const std::string& version, const std::string& uuid,
    const std::vector<mq::TopicQos>& subscribes, mq::MessageHandler handler,
    mq::ConnectStatusHandler connectHandler, ConnectDone onDone);
std::shared_ptr<ConnectAttempt> startGroupSchoolClientWith(
    const factoryDeps& deps, const std::string& broker, const std::string& version,
    const std::string& uuid, const std::vector<mq::TopicQos>& subscribes,
    mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler, ConnectDone onDone);

// The same, waiting for the client: they run the attempts on an I/O context of their own,
// on the calling thread (deps.executor is not used).
utils::Error newSchoolClientWith(const factoryDeps& deps, const std::string& version,
                                 const std::string& uuid,
                                 const std::vector<mq::TopicQos>& subscribes,
                                 mq::MessageHandler handler,
                                 mq::ConnectStatusHandler connectHandler,
                                 std::shared_ptr<mq::Client>& out);
utils::Error newGroupSchoolClientWith(const factoryDeps& deps, const std::string& broker,
                                      const std::string& version, const std::string& uuid,
                                      const std::vector<mq::TopicQos>& subscribes,
                                      mq::MessageHandler handler,
                                      mq::ConnectStatusHandler connectHandler,
                                      std::shared_ptr<mq::Client>& out);

// The wait before attempt n+1 after n failed attempts (n >= 1): 1, 2, 4 ... 512, then 600.
int factoryRetryDelay(int failedAttempts);

}  // namespace mqlib::protocol
