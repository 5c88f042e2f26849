#pragma once
// The cloud service: the one object through which the rest of the proxy reaches the cloud
// link (the ICloud of the service registry). It owns the registry of cloud clients, at
// most one per peer in normal operation, decides when clients are created, stopped or
// told to join again, and forwards the local server's messages to the peers.
//
// Every call of the ICloud interface only queues or posts to a client's strand, or copies
// a snapshot: the local link never waits on the cloud side. rwMutex guards `list` only and
// is held only to copy it or to change it, never while calling into a client.
//
// It also runs the commands of the inbound path (mq_msg.h, runOn): `local` (what goes to
// the local server, which only queues) and `broker` (node status, leaving the broker: both
// asynchronous) on a strand of the I/O context per peer, and `upgrade` on a worker whose
// job is to wait for apt-get, started at the first upgrade. Each peer has its own share of every
// command bound, in items and in bytes, so that what one peer sends never crowds out
// what the other gets. Threads and executors: docs/ARCHITECTURE.md.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include "lib/mq/client.h"
#include "lib/utils/executor.h"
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
    // The handler table (makeSchoolMsgMap in the product; a test's own otherwise). Empty: every
    // request goes to the local server unchanged.
    schoolMsgMap handlers;
    // Where the clients and the local commands run: the daemon's I/O context when null
    // (lib/utils/io.h); a test's own context otherwise.
    boost::asio::io_context* io = nullptr;
  };

  service(std::string proxyVersion, Deps deps);
  // Stops every client and waits (a few seconds at most) until each has ended; then the
  // command workers finish what they hold. The I/O context must be running meanwhile.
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
  // A liveness probe of the clients' strands, for the service watchdog: `ack` runs (on
  // whichever thread lets go last) once the strand of every client listed now has run the
  // question or the client has ended; at once when there is none. Never waits.
  void probeLoops(std::function<void()> ack);

  const std::string& proxyVersion() const { return proxyVersion_; }
  const Protocol& proto() const { return deps_.proto; }
  const Timing& timing() const { return deps_.timing; }
  const schoolMsgMap& handlers() const { return deps_.handlers; }

  // Runs `job` (a command of `bytes` bytes from `peer`) on the executor of `where` (not
  // runOn::now); never waits. False, with a warning naming the bound, when the peer's
  // share of that executor's bound (kCommandQueue items, kCommandQueueBytes bytes) is full.
  bool postCommand(runOn where, manager::PeerType peer, uint32_t msgID, size_t bytes,
                   std::function<void()> job);
  // The dispatch's queues and counts with their bounds, for /debug/state.
  std::vector<manager::status::QueueView> dispatchViews();
  // The context the clients run on.
  boost::asio::io_context& ioContext() const { return *io_; }

 private:
  const std::string proxyVersion_;
  const Deps deps_;

  // Keeps the daemon's context alive as long as the service (null for a test's own).
  std::shared_ptr<boost::asio::io_context> ioKeep_;
  boost::asio::io_context* io_;

  std::shared_mutex rwMutex;  // guards list
  std::vector<std::shared_ptr<client>> list;
  std::condition_variable_any listEmptied_;  // a removal left the list empty

  // The commands: the peers' shares of each bound (a leaf lock), the commands' strands
  // (one per peer, in arrival order) and the upgrade worker (started at the first
  // upgrade, ended last).
  struct share {
    size_t items = 0;
    size_t bytes = 0;
  };
  std::mutex shareMutex_;
  std::map<std::pair<int, int>, share> shares_;  // by (runOn, peer)
  void release(runOn where, manager::PeerType peer, size_t bytes);
  boost::asio::strand<boost::asio::io_context::executor_type> localCloud_;
  boost::asio::strand<boost::asio::io_context::executor_type> localGroup_;
  // The upgrade worker, started when `start` (null before the first upgrade otherwise).
  mqlib::utils::SerialExecutor* upgradeWorker(bool start);
  std::mutex upgradeMutex_;  // a leaf: guards upgradeWorker_ (set once, reset at the end)
  std::unique_ptr<mqlib::utils::SerialExecutor> upgradeWorker_;
};

// The process-wide cloud service (set by Initialize).
extern std::shared_ptr<service> gService;

}  // namespace proxy::cloud
