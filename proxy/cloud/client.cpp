#include "proxy/cloud/client.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/reaper.h"
#include "lib/utils/text.h"
#include "proxy/cloud/dispatch.h"
#include "proxy/cloud/service.h"
#include "proxy/manager/manager.h"

namespace proxy::cloud {

namespace log = mqlib::log;
namespace msg = mqlib::msg;
namespace net = boost::asio;
namespace school = mqlib::school;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;

namespace {
// How long a teardown waits for its sessions' end notices, all together.
constexpr std::chrono::milliseconds kTunnelNoticeBound{1000};
}  // namespace

void disconnectOffStrand(std::shared_ptr<mqlib::mq::Client> mq, net::any_io_executor ex) {
  if (!mq) return;
  // The DISCONNECT (reason code 4, as Disconnect sends) is handed to the library and its
  // outcome awaited on `ex`, bounded; the messaging client is kept until then, so that its
  // destruction (the reaper's, when let go of on the daemon's I/O thread) finds it ended.
  auto* raw = mq.get();
  raw->DisconnectAsync(std::move(ex), [mq = std::move(mq)](const mqlib::utils::Error&) {});
}

client::client(service& owner, mqlib::ws_msg::PeerType peer, std::string address)
    : peerType(peer),
      flushTokenTimer_(owner.ioContext()),
      tokenDelayTimer_(owner.ioContext()),
      reconnectTimer_(owner.ioContext()),
      owner_(owner),
      proto_(owner.proto()),
      timing_(owner.timing()),
      strand_(net::make_strand(owner.ioContext())),
      ip_(address),
      askedIP_(std::move(address)) {
  flushPeriod_ = timing_.tokenFlushPeriod.count();
  stateMachine.init();
  // A put wakes the strand; the client is only reached through this while it exists.
  innerMsgChan.onPut = [this] { schedulePump(); };
  stateMachine.stateChan.onPut = [this] { schedulePump(); };
}

client::~client() {
  // Every handler holds the client weakly or strongly: none runs any more. The timers'
  // pending waits end with operation_aborted and find the client gone.
  running = false;
  stateMachine.cleanTimer();
  if (attempt_) attempt_->Cancel();
}

void client::post(std::function<void()> fn) {
  net::post(strand_, [w = weak_from_this(), fn = std::move(fn)] {
    auto self = w.lock();
    if (!self || self->ended_ || !self->running) return;
    fn();
  });
}

std::shared_ptr<client> client::newClient(service& owner, mqlib::ws_msg::PeerType peer,
                                          const std::string& address) {
  // Destroyed off the messaging client's threads when one of its callbacks lets go last.
  auto c = mqlib::utils::MakeReleasedOffThread(new client(owner, peer, address));
  // Running from creation on, so that a stop that comes before the strand starts is queued.
  c->running = true;
  // In the registry before it can end (its end removes it again).
  owner.addClient(c);
  c->start();
  return c;
}

void client::start() {
  started_ = true;
  net::post(strand_, [self = shared_from_this()] {
    self->connect([self](int ret) {
      if (self->ended_) return;
      if (ret != 0) {
        log::Warnf("connect failed, return");
        self->finish(false);
        return;
      }
      self->loopRunning_ = true;
      self->armTokenTick(self->flushTokenPeriod());
      self->schedulePump();
      if (self->reconnectQueued_) {
        // The address changed while the first attempt ran.
        self->reconnectQueued_ = false;
        self->startReconnect();
      }
    });
  });
}

// ---- whole-value fields ----

std::string client::getIP() const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return ip_;
}

void client::setIP(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  ip_ = ip;
}

std::string client::getToken() const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return token_;
}

int64_t client::getTokenExpire() const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return tokenExpire_;
}

int64_t client::getTokenTimeSec() const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return getTokenTime_;
}

std::shared_ptr<mqlib::mq::Client> client::getMQClient() const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return mqSnap_;
}

void client::setMQClient(std::shared_ptr<mqlib::mq::Client> c, std::shared_ptr<mqLink> link) {
  std::shared_ptr<mqlib::mq::Client> old;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    old = std::move(mqSnap_);
    mqSnap_ = c;
  }
  mqClient = std::move(c);
  if (link_ && link_ != link) link_->Retire();
  link_ = std::move(link);
}

void client::dropMQClient() {
  if (!mqClient) return;
  // No longer offered (forwards, handlers) before it is disconnected.
  auto mq = mqClient;
  setMQClient(nullptr, nullptr);
  disconnectOffStrand(std::move(mq), strand_);
}

client::Duration client::flushTokenPeriod() const {
  return Duration(flushPeriod_.load());
}

// ---- queues and the strand ----

bool client::postInner(innerMsgID m) {
  if (m == getTokenNow && tokenAsks_.fetch_add(1) >= kTokenAsksQueued) {
    tokenAsks_.fetch_sub(1);
    log::Warnf("inner msg queue of client:{} holds {} token asks, merge this one into them",
               id.load(), kTokenAsksQueued);
    return true;
  }
  if (innerMsgChan.Size() >= kInnerMsgChanCapacity) {
    log::Warnf("inner msg queue of client:{} is full, keep inner msg:{} for the next turn",
               id.load(), static_cast<int>(m));
  }
  if (innerMsgChan.Put(innerMsg{m, nullptr})) return true;
  if (m == getTokenNow) tokenAsks_.fetch_sub(1);
  return false;
}

void client::schedulePump() {
  if (!started_.load()) return;  // a client that is not started is driven by its caller
  if (pumpScheduled_.exchange(true)) return;
  net::post(strand_, [w = weak_from_this()] {
    if (auto self = w.lock()) self->pump();
  });
}

void client::pump() {
  pumpScheduled_ = false;
  if (ended_) return;
  if (!loopRunning_) {
    // The first connection attempt runs: only a stop is taken now, and it ends the attempt
    // (its stopNow is handled in order once the attempt has ended).
    if (stopAsked_.load()) cancelAttempt();
    return;
  }
  // One event at a time, inner messages first, as long as there are any; a stop ends it.
  while (!stopping_ && !ended_) {
    if (auto m = innerMsgChan.TryGet()) {
      innerMsgProcess(*m);
    } else if (auto s = stateMachine.stateChan.TryGet()) {
      stateProcess(*s);
    } else {
      return;
    }
  }
}

// ---- connection ----

void client::connect(std::function<void(int)> done) {
  if (!running || stopping_ || ended_) {
    // Stopped while a reconnection was waiting: no new messaging client.
    log::Debugf("client:{} is stopped, not connect", id.load());
    done(-1);
    return;
  }
  const std::string uuid = manager::UUID();
  if (uuid.empty()) {
    log::Warnf("no uuid, disconnect now");
    stop();
    done(-1);
    return;
  }
  if (mqClient) {
    log::Warnf("client:{} has connected, do nothing", id.load());
    done(0);
    return;
  }
  std::vector<mqlib::mq::TopicQos> subs = {
      {school::GetInputTopic(uuid, 0), 1},
      {school::GetInputTopic("all", 0), 1},
  };
  const std::string ip = getIP();
  if (peerType != PeerGroup && peerType != PeerCloud) {
    log::Errorf("invaild peer :{}", static_cast<int>(peerType));
    done(-1);
    return;
  }
  if (peerType == PeerGroup && ip.empty()) {
    log::Warnf("invalid ip, can not connect");
    stop();
    done(0);
    return;
  }
  // The new messaging client's callbacks, bound to this client through a link of their own.
  auto link = mqLink::New(owner_, weak_from_this(), peerType);
  mqlib::mq::MessageHandler onMsg = [link](mqlib::mq::Client* c, const mqlib::topic::Value& t,
                                           std::string_view body,
                                           const std::optional<mqlib::mq::PeerInfo>& peer) {
    return msgProcess(*link, c, t, body, peer);
  };
  mqlib::mq::ConnectStatusHandler onState = [link](mqlib::mq::Client* c,
                                                   mqlib::mq::ConnectState cs) {
    mqConnectStatusProcess(*link, c, cs);
  };
  const uint64_t gen = ++attemptGen_;
  attemptCancelled_ = false;
  mqlib::protocol::ConnectDone onDone = [w = weak_from_this(), strand = strand_, link, gen, ip,
                                         done](const mqlib::utils::Error& err,
                                               std::shared_ptr<mqlib::mq::Client> mq) {
    net::post(strand, [w, strand, link, gen, ip, done, err, mq = std::move(mq)]() mutable {
      auto self = w.lock();
      if (!self) {
        link->Retire();
        disconnectOffStrand(std::move(mq), strand);
        return;
      }
      self->connectDone(gen, link, err, std::move(mq), ip, done);
    });
  };
  if (peerType == PeerGroup) {
    // An IPv6 literal goes in brackets, so that its colons are not taken for the port's.
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    attempt_ = proto_.StartGroupSchoolClient("tcps://" + host + ":1884", owner_.proxyVersion(),
                                             uuid, subs, onMsg, onState, std::move(onDone));
  } else {
    attempt_ = proto_.StartSchoolClient(owner_.proxyVersion(), uuid, subs, onMsg, onState,
                                        std::move(onDone));
  }
  // A stop that came while the factory was called ends the attempt now.
  if (stopAsked_.load() && !loopRunning_) cancelAttempt();
}

void client::cancelAttempt() {
  if (!attempt_ || attemptCancelled_) return;
  attemptCancelled_ = true;
  attempt_->Cancel();
}

void client::connectDone(uint64_t gen, const std::shared_ptr<mqLink>& link,
                         const mqlib::utils::Error& err, std::shared_ptr<mqlib::mq::Client> mq,
                         const std::string& ip, const std::function<void(int)>& done) {
  const bool cancelled = gen == attemptGen_ && attemptCancelled_;
  if (gen == attemptGen_) {
    attempt_.reset();
    attemptCancelled_ = false;
  }
  if (ended_ || cancelled || stopping_ || !running || stopAsked_.load()) {
    // Withdrawn while it connected: a client handed over anyway goes at once.
    link->Retire();
    disconnectOffStrand(std::move(mq), strand_);
    log::Debugf("client:{} is stopped, not connect", id.load());
    // A first connection ended by a stop lets the stop be handled in order; a replaced
    // address has its own reconnection queued.
    done(stopAsked_.load() || cancelled ? 0 : -1);
    return;
  }
  if (err || !mq) {
    link->Retire();
    log::Errorf("init mq client failed, please process :{}", err.Text());
    done(-1);
    return;
  }
  id = mq->GetClientID();
  setMQClient(std::move(mq), link);
  log::Debugf("new client sucess id:{} ip:{}", id.load(), mqlib::utils::PrintableForLog(ip));
  done(0);
}

void client::finish(bool fromLoop) {
  if (ended_) return;
  if (fromLoop) log::Warnf("running destroy now");
  destroy();
  owner_.deleteClient(this);
}

void client::destroy() {
  log::Infof("destroy client:{} now", id.load());
  std::vector<std::shared_ptr<void>> answered;  // let go of after the lock
  {
    std::lock_guard<std::mutex> lock(probeMutex_);
    probeClosed_ = true;
    answered.swap(probeAnswers_);  // an ended client is not a stuck one
  }
  answered.clear();
  if (auto ws = manager::GetSrvWebsocket()) ws->CloudDisconnected(peerType);
  // Sessions left (normally none: the stop has ended them) are told to end; their notices
  // go out on the connection, if any, which is let go of just below.
  stopTunnels(false, {});
  running = false;
  ended_ = true;
  stateMachine.destroy();
  innerMsgChan.Close();
  flushTokenTimer_.cancel();
  tokenDelayTimer_.cancel();
  reconnectTimer_.cancel();
  if (attempt_) attempt_->Cancel();
  // Not reached in practice: every way to the end has let go of it.
  dropMQClient();
}

// ---- inner messages and stopping ----

void client::stop() {
  log::Infof("stop client:{} :{} now", id.load(), mqlib::utils::PrintableForLog(getIP()));
  if (running) {
    stopAsked_ = true;
    // Never waits (the caller may be a command strand, the local link or the service).
    postInner(stopNow);
  } else {
    log::Errorf("client:{} has stopped", id.load());
  }
}

void client::reConnect() {
  setState(MQConnectFailed);
}

bool client::changeAddress(const std::string& ip) {
  {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    if (askedIP_ == ip) return false;
    askedIP_ = ip;
  }
  log::Infof("group ip has changed :{}", mqlib::utils::PrintableForLog(ip));
  post([this, ip] {
    setIP(ip);
    if (attempt_) {
      // An attempt at the old address runs (perhaps retrying for minutes): it is ended, and
      // a reconnection to the new address follows it.
      reconnectQueued_ = true;
      cancelAttempt();
      return;
    }
    if (stateMachine.curState.load() == MQConnectFailed && reconnecting_) {
      // A reconnection is tearing down or waiting: it reads the new address when it
      // connects.
      return;
    }
    setState(MQConnectFailed);
  });
  return true;
}

void client::getTokenFromCloud() {
  postInner(getTokenNow);
}

void client::probe(std::shared_ptr<void> answer) {
  std::vector<std::shared_ptr<void>> answered;  // let go of after the lock
  std::lock_guard<std::mutex> lock(probeMutex_);
  if (probeClosed_) {
    answered.push_back(std::move(answer));
    return;
  }
  probeAnswers_.push_back(std::move(answer));
  if (probePosted_) return;
  probePosted_ = true;
  net::post(strand_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;  // its answers went with it
    std::vector<std::shared_ptr<void>> mine;
    {
      std::lock_guard<std::mutex> l(self->probeMutex_);
      self->probePosted_ = false;
      mine.swap(self->probeAnswers_);
    }
  });
}

void client::innerMsgProcess(const innerMsg& m) {
  switch (m.id) {
    case getTokenNow:
      tokenAsks_.fetch_sub(1);
      flushToken();
      break;
    case stopNow:
      handleStop();
      break;
    default:
      log::Errorf("unknown inner msg id:{}", static_cast<int>(m.id));
      break;
  }
}

void client::handleStop() {
  log::Warnf("recv stop msg, stop client :{} now", id.load());
  stopping_ = true;
  cancelAttempt();
  // The sessions end first, while the connection still carries their end notices.
  stopTunnels(false, [this] {
    running = false;
    dropMQClient();
    finish(true);
  });
}

// ---- token upkeep ----

void client::armTokenTick(Duration period) {
  flushTokenTimer_.expires_after(period);
  flushTokenTimer_.async_wait(
      net::bind_executor(strand_, [w = weak_from_this()](const boost::system::error_code& ec) {
        auto self = w.lock();
        if (ec || !self || self->ended_) return;
        self->armTokenTick(self->flushTokenPeriod());
        self->postInner(getTokenNow);
      }));
}

void client::flushToken() {
  if (tokenPending_.load()) {
    log::Debugf("token request of client:{} is pending", id.load());
    return;
  }
  tokenPending_ = true;
  tokenDelayTimer_.expires_after(timing_.tokenRequestDelay);
  tokenDelayTimer_.async_wait(
      net::bind_executor(strand_, [w = weak_from_this()](const boost::system::error_code& ec) {
        auto self = w.lock();
        if (!self) return;
        if (ec || self->ended_) {
          self->tokenPending_ = false;  // never started
          return;
        }
        self->tokenRequest();
      }));
}

void client::tokenRequest() {
  auto mq = getMQClient();
  const std::string uuid = manager::UUID();
  if (!mq) {
    log::Errorf("mqtt client is nil");
    tokenDone(mqlib::utils::Error("mqtt client is nil"), {});
    return;
  }
  auto req = school::NewTokenRequest(uuid);
  proto_.SendRequestAsync(mq.get(), school::GetOutputTopic(uuid, msg::IDTokenRequest), &req,
                          msg::IDSchoolToken,
                          [w = weak_from_this(), strand = strand_](const mqlib::utils::Error& err,
                                                                   mqlib::mq::ResMsg res) {
                            net::post(strand, [w, err, res = std::move(res)] {
                              auto self = w.lock();
                              if (!self) return;
                              if (self->ended_) {
                                self->tokenPending_ = false;
                                return;
                              }
                              self->tokenDone(err, res);
                            });
                          });
}

void client::tokenDone(const mqlib::utils::Error& err, const mqlib::mq::ResMsg& res) {
  // However it ended, the request is no longer pending.
  tokenPending_ = false;
  std::string errText = err ? err.Text() : std::string();
  if (!err && res.Code == msg::ReturnSuccess) {
    school::TokenInfo info;
    auto perr = info.UnPackMessage(res.Msg);
    if (perr) {
      log::Errorf("get token schoolInfo failed, err:{}", perr.Text());
      errText = perr.Text();
    } else if (updateTokenInfo(info.Token, info.Expire) == utils::ReturnOk) {
      return;
    }
  } else if (!err && res.Code == msg::ReturnUUIDIsOffline) {
    log::Warnf("recv uuid is offline code, re join request now");
    setState(JoinRequest);
    return;
  }
  log::Warnf("get token failed, err:{}", errText);
  if (!getMQClient()) {
    log::Warnf("mqtt client is nil, no need get token, err:{}", errText);
    return;
  }
  const state cur = stateMachine.curState.load();
  if (cur == Online) {
    flushToken();
    return;
  }
  log::Warnf("cur mq client:{} state :{} is not online, not get token", id.load(),
             static_cast<int>(cur));
}

utils::RetCode client::updateTokenInfo(const std::string& token, int64_t expire) {
  if (token.empty()) {
    log::Errorf("get token schoolInfo empty");
    return utils::ReturnParamsInvalid;
  }
  if (auto ws = manager::GetSrvWebsocket()) {
    ws->UpdateCloudInfo(peerType, token, stateMachine.cloudState.load());
  }
  {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    token_ = token;
    tokenExpire_ = expire;
    getTokenTime_ = static_cast<int64_t>(std::time(nullptr));
  }
  // The next request then goes out one full period after this one.
  auto period = timing_.tokenFlushPeriod - timing_.tokenRequestDelay;
  flushPeriod_ = period.count();
  // The tick is the strand's (a token push comes from a command strand).
  net::post(strand_, [w = weak_from_this(), period] {
    auto self = w.lock();
    if (!self || self->ended_ || !self->loopRunning_) return;
    self->armTokenTick(period);
  });
  return utils::ReturnOk;
}

// ---- tunnel map ----

std::shared_ptr<mqWSClient> client::getMQWSClient(const std::string& key) {
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  auto it = tunnels_.find(key);
  return it == tunnels_.end() ? nullptr : it->second;
}

void client::saveMQWSClient(const std::string& key, std::shared_ptr<mqWSClient> tunnel) {
  std::shared_ptr<mqWSClient> old;  // released after the lock
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  auto& slot = tunnels_[key];
  old = std::exchange(slot, std::move(tunnel));
}

void client::deleteMQWSClient(const std::string& key) {
  std::shared_ptr<mqWSClient> old;
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  auto it = tunnels_.find(key);
  if (it == tunnels_.end()) return;
  old = std::move(it->second);
  tunnels_.erase(it);
}

client::tunnelAdd client::addMQWSClient(const std::string& key, std::shared_ptr<mqWSClient> tunnel,
                                        size_t bound) {
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  if (tunnels_.count(key)) return tunnelAdd::exists;
  if (tunnels_.size() >= bound) return tunnelAdd::full;
  tunnels_.emplace(key, std::move(tunnel));
  return tunnelAdd::added;
}

void client::removeMQWSClient(const std::string& key, const mqWSClient* tunnel) {
  std::shared_ptr<mqWSClient> mine;  // released after the lock
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  auto it = tunnels_.find(key);
  if (it == tunnels_.end() || it->second.get() != tunnel) return;
  mine = std::move(it->second);
  tunnels_.erase(it);
}

void client::tunnelViews(std::vector<manager::status::TunnelView>& out) {
  std::vector<std::shared_ptr<mqWSClient>> sessions;
  {
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    for (auto& [key, s] : tunnels_) sessions.push_back(s);
  }
  for (auto& s : sessions) out.push_back(s->view());
}

size_t client::tunnelCount() {
  std::lock_guard<std::mutex> lock(tunnelMutex_);
  return tunnels_.size();
}

void client::stopTunnels(bool byDisconnect, std::function<void()> then) {
  std::map<std::string, std::shared_ptr<mqWSClient>> sessions;
  {
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    sessions.swap(tunnels_);
  }
  if (sessions.empty()) {
    if (then) then();
    return;
  }
  // The wait: ended by the last end notice or by the bound, whichever comes first, on the
  // strand. Nothing holds the strand meanwhile.
  struct wait {
    explicit wait(net::io_context& io) : timer(io) {}
    net::steady_timer timer;
    bool done = false;
    std::function<void()> then;
  };
  auto w = std::make_shared<wait>(owner_.ioContext());
  w->then = std::move(then);
  auto finishWait = [w, self = weak_from_this()](bool timedOut) {
    if (w->done) return;
    w->done = true;
    w->timer.cancel();
    auto c = self.lock();
    if (timedOut && c) {
      log::Warnf("end notices of client:{} not all sent within {}ms", c->id.load(),
                 kTunnelNoticeBound.count());
    }
    auto then = std::move(w->then);
    if (c && !c->ended_ && then) then();
  };
  w->timer.expires_after(kTunnelNoticeBound);
  w->timer.async_wait(
      net::bind_executor(strand_, [finishWait](const boost::system::error_code& ec) {
        if (!ec) finishWait(true);
      }));
  {
    // Answered by letting go: the token's last holder (a session whose end notice has been
    // handed over, or this function) ends the wait, on the strand.
    std::shared_ptr<void> token(nullptr, [strand = strand_, finishWait](void*) {
      net::post(strand, [finishWait] { finishWait(false); });
    });
    for (auto& [key, tunnel] : sessions) {
      if (byDisconnect) {
        log::Warnf("stop ws client:{} of cloud by mqtt client is disconnect", tunnel->logKey());
      }
      tunnel->whenNoticeSent(token);
      tunnel->noteEnd(mqlib::metrics::TunnelEnd::LinkLost);
      tunnel->stopNow();
    }
  }
}

}  // namespace proxy::cloud
