#include "proxy/cloud/service.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/post.hpp>

#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "lib/utils/reaper.h"
#include "lib/utils/text.h"
#include "proxy/cloud/bounds.h"
#include "proxy/cloud/group_addr.h"
#include "proxy/cloud/relay.h"

namespace proxy::cloud {

namespace log = mqlib::log;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;

std::shared_ptr<service> gService;

namespace {
// How long the service's end waits for its clients' ends (each takes at most the 1 s of
// its sessions' end notices).
constexpr auto kClientsEndBound = std::chrono::seconds(5);

const char* workerName(runOn where) {
  switch (where) {
    case runOn::broker:
      return "broker";
    case runOn::upgrade:
      return "upgrade";
    default:
      return "local";
  }
}
}  // namespace

service::service(std::string proxyVersion, Deps deps)
    : proxyVersion_(std::move(proxyVersion)),
      deps_(std::move(deps)),
      ioKeep_(deps_.io ? nullptr : mqlib::utils::IOShared()),
      io_(deps_.io ? deps_.io : ioKeep_.get()),
      localCloud_(boost::asio::make_strand(*io_)),
      localGroup_(boost::asio::make_strand(*io_)) {}

service::~service() {
  stopAllProxyClient();
  {
    std::unique_lock<std::shared_mutex> lock(rwMutex);
    if (!listEmptied_.wait_for(lock, kClientsEndBound, [&] { return list.empty(); })) {
      log::Warnf("{} cloud clients did not end within {}s", list.size(),
                 std::chrono::duration_cast<std::chrono::seconds>(kClientsEndBound).count());
    }
  }
  // The upgrade's attempts still queued run to their end.
  std::unique_ptr<mqlib::utils::SerialExecutor> upgrade;
  {
    std::lock_guard<std::mutex> lock(upgradeMutex_);
    upgrade = std::move(upgradeWorker_);
  }
  upgrade.reset();
  // A client or messaging client let go of on one of the messaging clients' threads is
  // destroyed by the reaper: wait for that too, since it refers to this service.
  mqlib::utils::FlushReleases();
}

void service::Run() {
  log::Infof("[CloudService]run()\n");
}

void service::release(runOn where, manager::PeerType peer, size_t bytes) {
  std::lock_guard<std::mutex> lock(shareMutex_);
  auto& sh = shares_[{static_cast<int>(where), static_cast<int>(peer)}];
  --sh.items;
  sh.bytes -= bytes;
}

mqlib::utils::SerialExecutor* service::upgradeWorker(bool start) {
  std::lock_guard<std::mutex> lock(upgradeMutex_);
  if (!upgradeWorker_ && start) {
    upgradeWorker_ =
        std::make_unique<mqlib::utils::SerialExecutor>("cloud-upgrade", kUpgradeQueue * 2);
  }
  return upgradeWorker_.get();
}

bool service::postCommand(runOn where, manager::PeerType peer, uint32_t msgID, size_t bytes,
                          std::function<void()> job) {
  const char* name = workerName(where);
  const size_t items = where == runOn::upgrade ? kUpgradeQueue : kCommandQueue;
  if (where == runOn::upgrade) {
    // Started at the first upgrade: no thread waits for apt-get before one is asked for.
    auto* w = upgradeWorker(false);
    if (w && (w->Busy() || w->Queued() > 0)) {
      log::Infof("an upgrade is running, msg:{} waits its turn", msgID);
    }
  }
  bool room;
  {
    std::lock_guard<std::mutex> lock(shareMutex_);
    auto& sh = shares_[{static_cast<int>(where), static_cast<int>(peer)}];
    room = sh.items < items && sh.bytes + bytes <= kCommandQueueBytes;
    if (room) {
      ++sh.items;
      sh.bytes += bytes;
    }
  }
  if (room) {
    auto run = [this, where, peer, bytes, job = std::move(job)] {
      job();
      release(where, peer, bytes);
    };
    if (where != runOn::upgrade) {
      // Never waits (local: only queues to the local link; broker: queues a publish or a
      // DISCONNECT with the messaging client): on the peer's strand, in arrival order,
      // each kind within its own share.
      boost::asio::post(peer == PeerGroup ? localGroup_ : localCloud_, std::move(run));
      return true;
    }
    auto* w = upgradeWorker(true);
    if (w && w->TryPost(std::move(run))) return true;
    release(where, peer, bytes);  // closed: the service ends
  }
  mqlib::metrics::DispatchRejected(std::string("command_queue_") + name);
  log::Warnf("command queue {} is full ({}), drop msg:{}", name, items, msgID);
  return false;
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
  std::shared_ptr<client> removed;  // released after the lock
  std::unique_lock<std::shared_mutex> lock(rwMutex);
  auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c->id.load() == id; });
  if (it == list.end()) return;
  removed = std::move(*it);
  list.erase(it);
  if (list.empty()) listEmptied_.notify_all();
}

void service::deleteClient(const client* c) {
  std::shared_ptr<client> removed;  // released after the lock
  {
    std::unique_lock<std::shared_mutex> lock(rwMutex);
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.get() == c; });
    if (it == list.end()) return;
    removed = std::move(*it);
    list.erase(it);
    if (list.empty()) listEmptied_.notify_all();
  }
}

std::vector<manager::status::QueueView> service::dispatchViews() {
  std::vector<manager::status::QueueView> out;
  {
    std::lock_guard<std::mutex> lock(shareMutex_);
    for (runOn where : {runOn::local, runOn::broker, runOn::upgrade}) {
      size_t n = 0;
      for (auto& [key, sh] : shares_) n += key.first == static_cast<int>(where) ? sh.items : 0;
      const size_t cap = (where == runOn::upgrade ? kUpgradeQueue : kCommandQueue) * 2;
      out.push_back({std::string("command_queue_") + workerName(where), n, cap});
    }
  }
  out.push_back({"relays_in_flight", relaysInFlight(), kMaxRelaysInFlight});
  size_t tunnels = 0;
  for (auto& c : clients()) tunnels += c->tunnelCount();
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
  const std::string cur = manager::UUID();
  if (uuid.empty()) {
    log::Warnf("uuid is empty now");
    manager::SetUUID("");
    manager::SetSchoolVersion(version);
    stopAllProxyClient();
    return;
  }
  if (cur.empty()) {
    manager::SetUUID(uuid);
    manager::SetSchoolVersion(version);
    stopAllProxyClient();
    client::newClient(*this, PeerCloud, deps_.cloudHost ? deps_.cloudHost() : std::string());
    return;
  }
  if (uuid == cur) {
    if (version == manager::SchoolVersion()) return;
    manager::SetSchoolVersion(version);
    // Each client joins again on its strand, with the join's answer handled there.
    for (auto& c : clients()) {
      c->post([c = c.get()] { c->joinPeer(); });
    }
    return;
  }
  log::Panicf("uuid is changed, reboot,old:{}, new:{}", mqlib::utils::PrintableForLog(cur),
              mqlib::utils::PrintableForLog(uuid));
}

void service::UpdateGroupServerInfo(const std::string& ip) {
  if (!acceptGroupServerIP(ip)) return;
  if (auto c = getClientByPeer(PeerGroup)) {
    // The address and its reconnection are applied together on the client's strand.
    c->changeAddress(ip);
    return;
  }
  log::Infof("can not find peer :{} client, ip:{}", static_cast<int>(PeerGroup),
             mqlib::utils::PrintableForLog(ip));
  if (ip.empty()) return;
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
  // A snapshot: the list is copied, then each client's whole values are read (atomics and
  // a leaf lock); nothing waits for a client's strand.
  std::vector<manager::CloudInfo> out;
  const auto snapshot = clients();
  out.reserve(snapshot.size());
  for (auto& c : snapshot) {
    manager::CloudInfo info;
    info.Peer = c->peerType;
    info.State = c->getCloudConnectState();
    info.Token = c->getToken();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace proxy::cloud
