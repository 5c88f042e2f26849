#pragma once
// The cloud service: the one object through which the rest of the proxy reaches the cloud
// link (the ICloud of the service registry). It owns the registry of cloud clients, at
// most one per peer in normal operation, decides when clients are created, stopped or
// told to join again, and forwards the local server's messages to the peers.
//
// rwMutex guards `list` only. It is never taken while a client's lock is held; while it is
// held the service only copies the list or reads the clients' whole-value fields.
//
// It also owns the command workers of the inbound path (mq_msg.h, runOn): `local` for the
// commands that go to the local server, `broker` for those that wait for a broker, and
// `upgrade` for the self-upgrade, one at a time. See docs/ARCHITECTURE.md.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/mq/client.h"
#include "lib/utils/executor.h"
#include "lib/utils/task.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/cloud.h"
#include "proxy/cloud/mq_msg.h"
#include "proxy/manager/manager.h"
#include "proxy/manager/status.h"

namespace proxy::cloud {

class service : public manager::ICloud {
 public:
  // What the service is built from; the defaults are the product's.
  struct Deps {
    Protocol proto;                          // DefaultProtocol() in the product
    Timing timing;                           // product waits
    std::function<std::string()> cloudHost;  // DefaultCloudHost in the product
    const schoolMsgMap* handlers = &gSchoolMsgMap;
  };

  service(std::string proxyVersion, Deps deps);
  // Stops every client and waits for the service's tasks (clients, joins, requests).
  ~service() override;

  // ICloud
  void Run() override;
  std::string Name() const override { return "CloudService"; }
  utils::RetCode ForwardMsgToCloud(uint32_t id, const std::string& data,
                                   manager::PeerType peer) override;
  std::vector<manager::CloudInfo> GetCloudState() override;
  void GetNewToken(manager::PeerType peer) override;
  void SchoolInfoChanged(const std::string& uuid, const std::string& version) override;
  void UpdateGroupServerInfo(const std::string& ip) override;

  // Registry (also used by the clients and the request handlers).
  std::shared_ptr<client> getClient(const mqlib::mq::Client* mqClient);
  std::shared_ptr<client> getClientByPeer(manager::PeerType peer);
  void addClient(std::shared_ptr<client> c);
  // Removes the first entry whose id is `id`; an unknown id changes nothing.
  void deleteClient(uint32_t id);
  // Removes exactly `c` (what an ended client does: several clients may share id 0).
  void deleteClient(const client* c);
  void stopAllProxyClient();
  // The clients, in list order.
  std::vector<std::shared_ptr<client>> clients();
  // A liveness probe of the clients' event loops, for the service watchdog: `ack` runs
  // (on whichever thread lets go last) once every client listed now has taken the question
  // in a turn of its loop or has ended; at once when there is none. Never waits.
  void probeLoops(std::function<void()> ack);

  const std::string& proxyVersion() const { return proxyVersion_; }
  const Protocol& proto() const { return deps_.proto; }
  const Timing& timing() const { return deps_.timing; }
  const schoolMsgMap& handlers() const { return *deps_.handlers; }

  // Runs `job` on the command worker `where` (not runOn::now); never waits. False, with a
  // warning naming the bound, when that worker's queue is full.
  bool postCommand(runOn where, uint32_t msgID, std::function<void()> job);
  // The dispatch's queues and counts with their bounds, for /debug/state.
  std::vector<manager::status::QueueView> dispatchViews();
  // Starts a client's task; the service owns it.
  void goClient(std::string name, std::function<void()> fn);

 private:
  const std::string proxyVersion_;
  const Deps deps_;

  std::shared_mutex rwMutex;  // guards list
  std::vector<std::shared_ptr<client>> list;

  // The command workers (ended last, in the destructor).
  std::unique_ptr<mqlib::utils::SerialExecutor> localWorker_;
  std::unique_ptr<mqlib::utils::SerialExecutor> brokerWorker_;
  std::unique_ptr<mqlib::utils::SerialExecutor> upgradeWorker_;

  // Declared last: joined first when the service ends, while the rest is still there.
  mqlib::utils::TaskGroup clientTasks_;  // one per client
};

// The process-wide cloud service (set by Initialize).
extern std::shared_ptr<service> gService;

}  // namespace proxy::cloud
