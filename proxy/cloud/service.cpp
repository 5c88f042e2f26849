/*
 * Turns calls from the rest of the proxy into work for the cloud clients: a new uuid or group
 * address creates, stops or rejoins clients, and a forward goes out through the messaging client
 * of the peer asked for. The registry is a plain vector searched in order under rwMutex; code that
 * stops, probes or counts over clients walks a copy from clients() with the lock released. Three
 * serial workers run the commands handed to postCommand, apart from the thread that posts them.
 * Teardown depends on the order kept in the destructor.
 */
#include "proxy/cloud/service.h"

#include <algorithm>
#include <mutex>

#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "lib/utils/reaper.h"
#include "proxy/cloud/bounds.h"
#include "proxy/cloud/group_addr.h"
#include "proxy/cloud/relay.h"

namespace proxy::cloud {

namespace log = mqlib::log;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;

std::shared_ptr<service> gService;

service::service(std::string proxyVersion, Deps deps)
    : proxyVersion_(std::move(proxyVersion)),
      deps_(std::move(deps)),
      localWorker_(
          std::make_unique<mqlib::utils::SerialExecutor>("cloud-cmd-local", kCommandQueue)),
      brokerWorker_(
          std::make_unique<mqlib::utils::SerialExecutor>("cloud-cmd-broker", kCommandQueue)),
      upgradeWorker_(
          std::make_unique<mqlib::utils::SerialExecutor>("cloud-upgrade", kUpgradeQueue)) {}

// The clients are told to stop first, or JoinAll would wait for tasks that have not been asked to
// end. The workers go only after those tasks, because postCommand uses the worker pointers without
// a null check.
service::~service() {
  stopAllProxyClient();
  clientTasks_.JoinAll();
  // The commands still queued run to their end.
  localWorker_.reset();
  brokerWorker_.reset();
  upgradeWorker_.reset();
  // A client or messaging client let go of on one of the messaging clients' threads is
  // destroyed by the reaper: wait for that too, since it refers to this service.
  mqlib::utils::FlushReleases();
}

void service::Run() {
  log::Infof("[CloudService]run()\n");
}

bool service::postCommand(runOn where, uint32_t msgID, std::function<void()> job) {
  mqlib::utils::SerialExecutor* w = nullptr;
  const char* name = "";
  switch (where) {
    case runOn::broker:
      w = brokerWorker_.get();
      name = "broker";
      break;
    case runOn::upgrade:
      w = upgradeWorker_.get();
      name = "upgrade";
      // Read for the log line only: the job is posted either way, and the serial worker makes it
      // wait its turn.
      if (w->Busy() || w->Queued() > 0) {
        log::Infof("an upgrade is running, msg:{} waits its turn", msgID);
      }
      break;
    // Takes the local commands and also a value with no case above, runOn::now included, so no job
    // runs on the caller's thread.
    default:
      w = localWorker_.get();
      name = "local";
      break;
  }
  // TryPost refuses instead of waiting. A refused job is not kept, so the false returned below is
  // all the caller has to act on.
  if (w->TryPost(std::move(job))) return true;
  mqlib::metrics::DispatchRejected(std::string("command_queue_") + name);
  log::Warnf("command queue {} is full ({}), drop msg:{}", name, w->Capacity(), msgID);
  return false;
}

void service::goClient(std::string name, std::function<void()> fn) {
  clientTasks_.Go(std::move(name), std::move(fn));
}

// ---- registry ----

std::shared_ptr<client> service::getClient(const mqlib::mq::Client* mqClient) {
  if (!mqClient) return nullptr;
  uint32_t id = mqClient->GetClientID();
  std::shared_lock<std::shared_mutex> lock(rwMutex);
  // The first match wins. Several clients may share id 0, so a lookup with 0 finds whichever of
  // them was added first.
  for (auto& c : list) {
    if (c->id.load() == id) return c;
  }
  return nullptr;
}

std::shared_ptr<client> service::getClientByPeer(manager::PeerType peer) {
  std::shared_lock<std::shared_mutex> lock(rwMutex);
  for (auto& c : list) {
    if (c->peerType == peer) return c;
  }
  return nullptr;
}

void service::addClient(std::shared_ptr<client> c) {
  std::unique_lock<std::shared_mutex> lock(rwMutex);
  list.push_back(std::move(c));
}

void service::deleteClient(uint32_t id) {
  std::unique_lock<std::shared_mutex> lock(rwMutex);
  auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c->id.load() == id; });
  if (it != list.end()) list.erase(it);
}

void service::deleteClient(const client* c) {
  std::shared_ptr<client> removed;  // released after the lock
  {
    std::unique_lock<std::shared_mutex> lock(rwMutex);
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.get() == c; });
    if (it == list.end()) return;
    // Moved out before the erase: dropping a last reference in place would run the client's
    // destructor with rwMutex held, and anything in it that came back to the registry would block.
    removed = std::move(*it);
    list.erase(it);
  }
}

std::vector<manager::status::QueueView> service::dispatchViews() {
  std::vector<manager::status::QueueView> out;
  auto worker = [&](const char* name, mqlib::utils::SerialExecutor& w) {
    // The running job counts as well: two waiting and one running show as 3.
    out.push_back({name, w.Queued() + (w.Busy() ? 1 : 0), w.Capacity()});
  };
  worker("command_queue_local", *localWorker_);
  worker("command_queue_broker", *brokerWorker_);
  worker("command_queue_upgrade", *upgradeWorker_);
  out.push_back({"relays_in_flight", relaysInFlight(), kMaxRelaysInFlight});
  size_t tunnels = 0;
  for (auto& c : clients()) tunnels += c->tunnelCount();
  // The limit is per peer and the sum is over the whole list, so it is doubled for the two peers,
  // PeerCloud and PeerGroup.
  out.push_back({"tunnels", tunnels, kMaxTunnelsPerPeer * 2});
  return out;
}

void service::stopAllProxyClient() {
  // Outside the lock: a client's stop only queues, but nothing is asked of a client while
  // the registry is held.
  for (auto& c : clients()) c->stop();
}

std::vector<std::shared_ptr<client>> service::clients() {
  std::shared_lock<std::shared_mutex> lock(rwMutex);
  return list;
}

void service::probeLoops(std::function<void()> ack) {
  // One shared answer: its deleter acks once the last client has let go of its copy.
  std::shared_ptr<void> answer(nullptr, [ack = std::move(ack)](void*) { ack(); });
  // The pointer is null, yet its deleter still runs, since a shared_ptr built with a deleter owns
  // even a null pointer. The local copy counts too: with no clients, ack runs as this function
  // returns.
  for (auto& c : clients()) c->probe(answer);
}

// ---- ICloud ----

void service::SchoolInfoChanged(const std::string& uuid, const std::string& version) {
  // The old and new uuid choose the case. From "" to "A" creates the cloud client, "A" again
  // rejoins if the version differs, "A" to "" stops the clients, and "A" to "B" is not handled at
  // run time but ends in the panic below.
  const std::string cur = manager::UUID();
  if (uuid.empty()) {
    log::Warnf("uuid is empty now");
    manager::SetUUID("");
    manager::SetSchoolVersion(version);
    stopAllProxyClient();
    return;
  }
  if (cur.empty()) {
    // Stored before the client is created, because joinPeer reads the uuid and version from the
    // manager for its topic and request.
    manager::SetUUID(uuid);
    manager::SetSchoolVersion(version);
    stopAllProxyClient();
    client::newClient(*this, PeerCloud, deps_.cloudHost ? deps_.cloudHost() : std::string());
    return;
  }
  if (uuid == cur) {
    if (version == manager::SchoolVersion()) return;
    // Stored before the joins are posted, so that each one sends the new version.
    manager::SetSchoolVersion(version);
    std::shared_lock<std::shared_mutex> lock(rwMutex);
    for (auto& c : list) {
      c->postRequest("join", [c = c.get()] { c->joinPeer(); });
    }
    return;
  }
  log::Panicf("uuid is changed, reboot,old:{}, new:{}", cur, uuid);
}

void service::UpdateGroupServerInfo(const std::string& ip) {
  if (!acceptGroupServerIP(ip)) return;
  if (auto c = getClientByPeer(PeerGroup)) {
    if (c->getIP() == ip) return;
    log::Infof("group ip has changed :{}", ip);
    // The address is set before the reconnection is posted, so the request cannot run with the old
    // one.
    c->setIP(ip);
    c->postRequest("reconnection", [c = c.get()] { c->reConnect(); });
    return;
  }
  log::Infof("can not find peer :{} client, ip:{}", static_cast<int>(PeerGroup), ip);
  if (ip.empty()) return;
  // Without a uuid there is no topic to join on. The group client then waits for a later call
  // here, since SchoolInfoChanged creates only the PeerCloud client.
  if (manager::UUID().empty()) {
    log::Warnf("no uuid info");
    return;
  }
  client::newClient(*this, PeerGroup, ip);
}

void service::GetNewToken(manager::PeerType peer) {
  auto c = getClientByPeer(peer);
  if (!c) {
    log::Warnf("can not find peer :{} client", static_cast<int>(peer));
    return;
  }
  c->getTokenFromCloud();
}

utils::RetCode service::ForwardMsgToCloud(uint32_t id, const std::string& data,
                                          manager::PeerType peer) {
  if (id == mqlib::msg::IDAllMsg) {
    log::Warnf("can not forward all msg");
    return utils::ReturnError;
  }
  auto c = getClientByPeer(peer);
  if (!c) {
    log::Warnf("can not find server client:{}", static_cast<int>(peer));
    return utils::ReturnError;
  }
  // The connection in use, without the client's lock (a join may hold it for seconds).
  auto mq = c->getMQClient();
  // A forward meets this during a reconnection: reconnectTask withdraws the messaging client
  // before its delay.
  if (!mq) {
    log::Warnf("server has not connected:{}", static_cast<int>(peer));
    return utils::ReturnError;
  }
  // Queued behind the forwards before it, never waited for: the local link's reader calls
  // this in the order it read them. A refusal (the messaging client's buffer is full, the
  // link is down) is logged when it comes.
  mq->SendRequestMessageAsync(mqlib::school::GetOutputTopic(manager::UUID(), id), 1, data,
                              [peer](const mqlib::utils::Error& err) {
                                if (err) {
                                  log::Warnf("send mqtt to server:{} failed, err:{}",
                                             static_cast<int>(peer), err.Text());
                                }
                              });
  // Means handed over, not delivered: a later failure reaches only the log in the callback.
  return utils::ReturnOk;
}

std::vector<manager::CloudInfo> service::GetCloudState() {
  std::vector<manager::CloudInfo> out;
  std::shared_lock<std::shared_mutex> lock(rwMutex);
  out.reserve(list.size());
  for (auto& c : list) {
    manager::CloudInfo info;
    info.Peer = c->peerType;
    info.State = c->getCloudConnectState();
    info.Token = c->getToken();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace proxy::cloud
