/*
 * Carries out the commands a peer sends over the broker. Each handler decodes or forwards the
 * body, acts on the owning client, the local server or the upgrader, and then calls `done` with an
 * empty reply, on failure too. The upgrader runs its first attempt on the handler's thread; later
 * ones start from timers and run as tasks, with `mu_` guarding the timers and the closing flag.
 */
#include "proxy/cloud/commands.h"

#include <string_view>

#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client.h"
#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/service.h"
#include "proxy/manager/manager.h"
#include "proxy/system/utils/tools.h"

namespace proxy::cloud {

namespace log = mqlib::log;
namespace ws_msg = mqlib::ws_msg;

namespace {

constexpr const char* kAptGet = "apt-get";
constexpr const char* kPackage = "orvix-proxy";
constexpr std::string_view kNewestMarker = "already the newest version";

// Every command ends the same way: nothing goes back to the peer.
void noReply(const mqMsgDone& done) {
  done(mqMsgReply{});
}

uint32_t mqID(const mqMsgRequest& req) {
  return req.mqClient ? req.mqClient->GetClientID() : 0u;
}

// Null once the client is gone. The returned pointer keeps the client alive while the handler uses
// it.
std::shared_ptr<client> ownerOf(const mqMsgRequest& req) {
  return req.owner.lock();
}

// Without a registered local server the message is dropped silently.
void toLocalServer(const ws_msg::Pack& m) {
  if (auto ws = manager::GetSrvWebsocket()) ws->RecvMsgFromCloud(m);
}

void configList(const mqMsgRequest& req, ws_msg::ID id) {
  auto m = ws_msg::NewCommonConfigList(id);
  m.Data = req.body;  // as received: not decoded, not checked
  toLocalServer(m);
}

}  // namespace

void tokenInfoProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  mqlib::school::TokenInfo info;
  if (auto err = info.UnPackMessage(req->body)) {
    log::Errorf("recv token schoolInfo failed, err:{}", err.Text());
    return noReply(done);
  }
  auto c = ownerOf(*req);
  if (!c) {
    log::Warnf(" can not find client of mqClient :{}", mqID(*req));
    return noReply(done);
  }
  c->updateTokenInfo(info.Token, info.Expire);  // an empty token is refused (and logged) there
  noReply(done);
}

void projectorListProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  configList(*req, ws_msg::IDProjectorList);
  noReply(done);
}

void envListProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  configList(*req, ws_msg::IDEnvList);
  noReply(done);
}

void sensorVendorListProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  configList(*req, ws_msg::IDSensorVendor);
  noReply(done);
}

void supportStateProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  auto m = ws_msg::NewSupportState();
  if (auto err = m.UnPackMessage(req->body)) {
    log::Errorf("recv support state failed, err:{}", err.Text());
    return noReply(done);
  }
  // Unlike the configuration lists, this message is forwarded only after it has been decoded.
  toLocalServer(m);
  noReply(done);
}

void getNodeStatusProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  mqlib::protocol::SendNodeStatus(req->mqClient.get());
  noReply(done);
}

void upgradeProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  log::Infof("recv get upgrade cmd now");
  const std::string version = req->svc ? req->svc->proxyVersion() : std::string();
  // Runs both package commands before `done` is called, so the calling thread is held for that
  // long. Only retries move to other threads.
  if (auto u = processUpgrader(version)) u->upgradeMyselfNow(0);
  noReply(done);
}

void disconnectBrokerProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  log::Infof("recv disconnect msg now");
  auto c = ownerOf(*req);
  if (c) {
    // A group peer's local server is told first, then the client is asked to stop.
    if (c->peerType == ws_msg::PeerGroup) toLocalServer(ws_msg::NewSetGroupServerIP());
    c->stop();
  } else {
    log::Warnf("can not find mq client:{}", mqID(*req));
    // With no client left to stop, the messaging connection is closed directly.
    if (req->mqClient) req->mqClient->Disconnect();
  }
  noReply(done);
}

// ---- self-upgrade ----

upgrader::Deps upgrader::DefaultDeps() {
  Deps d;
  d.exec = [](const std::string& path, const std::vector<std::string>& args) {
    return utils::ShellExecWithResult(path, args);
  };
  // The wait grows with the attempt number: 2 s before attempt 1, 4 s before attempt 2.
  d.wait = [](int n) -> mqlib::utils::Timer::Duration { return std::chrono::seconds(2 * n); };
  d.restart = [](const std::string& out) {
    log::Panicf("upgrade sucess, restart now, out:{}", out);  // ends the process, status 2
  };
  return d;
}

upgrader::upgrader(std::string version, Deps deps)
    : version_(std::move(version)), deps_(std::move(deps)) {}

upgrader::~upgrader() {
  std::map<uint64_t, std::unique_ptr<mqlib::utils::Timer>> timers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    // The timers are moved out so that they are destroyed without `mu_`: a running callback needs
    // that lock to finish, and destroying its timer waits for it.
    timers.swap(timers_);
  }
  timers.clear();    // stops them; waits for a callback that is running (it sees closing_)
  tasks_.JoinAll();  // attempts that are running finish (they schedule nothing more)
}

// Counts waiting retries and retry tasks; a first attempt called directly is not included.
size_t upgrader::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size() + running_.load();
}

// `count` is the number of attempts that have already failed. A failure in either step starts the
// next attempt from the update again.
void upgrader::upgradeMyselfNow(int count) {
  auto [updateOut, rc] = deps_.exec(kAptGet, {"update"});
  if (rc != utils::ReturnOk) {
    log::Warnf("apt-get update failed, retry");
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::UpdateFailed);
    return retry(count + 1);
  }
  log::Infof("apt-get update out:{}", updateOut);
  auto [installOut, installRc] = deps_.exec(kAptGet, {"install", kPackage});
  if (installRc != utils::ReturnOk) {
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::InstallFailed);
    return retry(count + 1);  // the runner has logged it
  }
  // A successful install without the marker means a package was put in place, so the process
  // restarts to run it. With the marker there is nothing to do and no retry.
  if (installOut.find(kNewestMarker) == std::string::npos) {
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::Installed);
    deps_.restart(installOut);
    return;
  }
  mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::Newest);
  log::Warnf("is newest version :{}", version_);
}

void upgrader::retry(int next) {
  // Attempts are numbered from 0, so a bound of 3 would run 0, 1 and 2 and give up when `next` is
  // 3.
  if (next >= kAttempts) {
    log::Warnf("upgrade failed, stop");
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::GaveUp);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return;
  // A key of its own for each timer lets retries of overlapping upgrade commands coexist, and lets
  // the callback name its timer before the pointer exists.
  const uint64_t key = ++nextKey_;
  // Created under mu_: the callback (which takes mu_) cannot run before the timer is
  // stored. The callback only starts a task; that task lets go of the timer.
  timers_[key] = mqlib::utils::Timer::AfterFunc(deps_.wait(next), [this, key, next] {
    std::lock_guard<std::mutex> l(mu_);
    // Checked under the same lock as the task start: once the destructor has set the flag no
    // further task begins, so its join covers them all.
    if (closing_) return;
    ++running_;
    tasks_.Go("upgrade", [this, key, next] {
      dropTimer(key);
      upgradeMyselfNow(next);
      // Lowered only after a failed attempt has stored its next timer, so `pending` does not fall
      // to 0 between two attempts.
      --running_;
    });
  });
}

void upgrader::dropTimer(uint64_t key) {
  std::unique_ptr<mqlib::utils::Timer> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(key);
    // The destructor may already have taken the timer, and then destroys it itself.
    if (it == timers_.end()) return;
    t = std::move(it->second);
    timers_.erase(it);
  }
  // Destroyed without mu_: it waits for its callback, which may still hold mu_.
}

namespace {

struct upgraderSlot {
  std::mutex mu;
  std::shared_ptr<upgrader> u;
  bool set = false;  // put in place explicitly (tests): not made on demand
};

// Never destroyed: the upgrader lives as long as the process.
upgraderSlot& slot() {
  static auto* s = new upgraderSlot();
  return *s;
}

}  // namespace

std::shared_ptr<upgrader> processUpgrader(const std::string& version) {
  auto& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // `set` makes an explicitly stored null stick: the caller gets null and no upgrader is created.
  // `version` matters only for the call that creates one.
  if (!s.u && !s.set) {
    s.u = std::make_shared<upgrader>(version);
  }
  return s.u;
}

void setProcessUpgrader(std::shared_ptr<upgrader> u) {
  auto& s = slot();
  // Declared outside the locked block so that the replaced upgrader, if this was its last owner,
  // is destroyed after the slot is unlocked; its destructor waits for running attempts.
  std::shared_ptr<upgrader> old;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    old = std::move(s.u);
    s.u = std::move(u);
    s.set = true;
  }
}

}  // namespace proxy::cloud
