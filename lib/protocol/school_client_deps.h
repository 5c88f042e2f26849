#pragma once
// What the client factories depend on, replaceable for tests: the load-balancer exchange,
// the client creation, the identity built locally for the group server, and the wait
// between two attempts. The product uses defaultFactoryDeps(): the real exchange,
// mq::NewClient and a real sleep of the scheduled seconds (1, 2, 4 ... 600).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/mq/client.h"
#include "lib/mq/client_info.h"
#include "lib/utils/error.h"

namespace mqlib::protocol {

// The part of the load balancer's answer the factory uses.
struct authResult {
  int64_t ID = 0;
  std::string Broker;
};

struct factoryDeps {
  // One load-balancer exchange: (uuid, client name, client type, version) -> answer, identity.
  std::function<utils::Error(const std::string&, const std::string&, uint8_t, const std::string&,
                             authResult&, mq::ClientInfo&)>
      auth;
  // The identity of the node, built locally (group server).
  std::function<mq::ClientInfo(const std::string&, const std::string&, uint8_t, const std::string&)>
      clientInfo;
  std::function<utils::Error(const std::string&, const mq::Config*, mq::MessageHandler,
                             std::shared_ptr<mq::Client>&)>
      newClient;
  // Waits `seconds` before the next attempt.
  std::function<void(int seconds)> wait;
};

factoryDeps defaultFactoryDeps();

// The factories with their dependencies given.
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
