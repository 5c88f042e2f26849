#include "proxy/cloud/commands.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client.h"
#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/io.h"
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
  if (auto u = processUpgrader(version)) u->request();
  noReply(done);
}

void disconnectBrokerProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  log::Infof("recv disconnect msg now");
  auto c = ownerOf(*req);
  if (c) {
    if (c->peerType == ws_msg::PeerGroup) toLocalServer(ws_msg::NewSetGroupServerIP());
    c->stop();
  } else {
    log::Warnf("can not find mq client:{}", mqID(*req));
    // Not awaited: the outcome comes on the I/O context, nothing waits for the broker.
    if (req->mqClient) {
      disconnectOffStrand(req->mqClient, req->svc ? req->svc->ioContext().get_executor()
                                                  : mqlib::utils::IO().get_executor());
    }
  }
  noReply(done);
}

// ---- self-upgrade ----

upgrader::Deps upgrader::DefaultDeps() {
  Deps d;
  d.exec = [](const std::string& path, const std::vector<std::string>& args) {
    return utils::ShellExecWithResult(path, args);
  };
  d.wait = [](int n) -> std::chrono::steady_clock::duration { return std::chrono::seconds(2 * n); };
  d.restart = [](const std::string& out) {
    // Ends the process, status 2.
    log::Panicf("upgrade sucess, restart now, out:{}", utils::OutputForLog(out));
  };
  d.post = [](std::function<void()> attempt) {
    auto svc = gService;
    // The upgrader's own attempt, one at a time whichever peers asked: a share of no peer.
    return svc && svc->postCommand(runOn::upgrade, manager::PeerType{0}, mqlib::msg::IDUpgrade, 0,
                                   std::move(attempt));
  };
  return d;
}

// What the upgrader's attempts, waits and posted jobs share: it outlives the upgrader while
// one of them still holds it, and `closing` tells them to do nothing more.
struct upgrader::state {
  state(std::string v, Deps d)
      : version(std::move(v)),
        deps(std::move(d)),
        io(deps.io ? *deps.io : mqlib::utils::IO()),
        timer(io) {}

  const std::string version;
  const Deps deps;
  boost::asio::io_context& io;
  boost::asio::steady_timer timer;  // on the I/O context's thread only

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool closing = false;
  bool active = false;  // a run is pending
  int running = 0;      // attempts running now
};

namespace {

using upgraderState = std::shared_ptr<upgrader::state>;

void attempt(const upgraderState& st, int count);

// The run is over.
void endRun(const upgraderState& st) {
  std::lock_guard<std::mutex> lock(st->mu);
  st->active = false;
}

// Posts attempt `n` to the worker; a refusal ends the run (with a warning).
void postAttempt(const upgraderState& st, int n) {
  if (st->deps.post([st, n] { attempt(st, n); })) return;
  log::Warnf("upgrade attempt {} could not be queued, stop", n);
  endRun(st);
}

// Attempt `next` after its wait, or the end of the run after the last one.
void retry(const upgraderState& st, int next) {
  if (next >= upgrader::kAttempts) {
    log::Warnf("upgrade failed, stop");
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::GaveUp);
    return endRun(st);
  }
  const auto delay = st->deps.wait(next);
  boost::asio::post(st->io, [st, next, delay] {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->closing) return;
    }
    st->timer.expires_after(delay);
    st->timer.async_wait([st, next](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        if (st->closing) return;
      }
      postAttempt(st, next);
    });
  });
}

// One attempt: refresh, install; true when the run goes on (a wait is armed).
bool runAttempt(const upgraderState& st, int count) {
  const auto& deps = st->deps;
  auto [updateOut, rc] = deps.exec(kAptGet, {"update"});
  if (rc != utils::ReturnOk) {
    log::Warnf("apt-get update failed, retry");
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::UpdateFailed);
    retry(st, count + 1);
    return true;
  }
  log::Infof("apt-get update out:{}", utils::OutputForLog(updateOut));
  // Assume yes: a version that brings a new dependency asks whether to go on, and the
  // empty input would answer no.
  auto [installOut, installRc] = deps.exec(kAptGet, {"install", "-y", kPackage});
  if (installRc != utils::ReturnOk) {
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::InstallFailed);
    retry(st, count + 1);  // the runner has logged it
    return true;
  }
  if (installOut.find(kNewestMarker) == std::string::npos) {
    mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::Installed);
    deps.restart(installOut);
    return false;
  }
  mqlib::metrics::Upgrade(mqlib::metrics::UpgradeOutcome::Newest);
  log::Warnf("is newest version :{}", st->version);
  return false;
}

void attempt(const upgraderState& st, int count) {
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->closing) return;
    st->active = true;
    ++st->running;
  }
  const bool goesOn = runAttempt(st, count);
  std::lock_guard<std::mutex> lock(st->mu);
  if (!goesOn) st->active = false;
  --st->running;
  st->cv.notify_all();
}

}  // namespace

upgrader::upgrader(std::string version, Deps deps)
    : st_(std::make_shared<state>(std::move(version), std::move(deps))) {}

upgrader::~upgrader() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->closing = true;
  }
  boost::asio::post(st_->io, [st = st_] { st->timer.cancel(); });
  // An attempt that is running finishes (it arms nothing more).
  std::unique_lock<std::mutex> lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->running == 0; });
}

bool upgrader::request() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->closing) return false;
    if (st_->active) {
      log::Infof("an upgrade is pending, merge msg:{} into it", mqlib::msg::IDUpgrade);
      return false;
    }
    st_->active = true;
  }
  postAttempt(st_, 0);
  return true;
}

void upgrader::upgradeMyselfNow(int count) {
  attempt(st_, count);
}

size_t upgrader::pending() {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->active ? 1 : 0;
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
