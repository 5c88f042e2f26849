#include "proxy/cloud/client.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <utility>

#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client.h"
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

namespace {
// How long a teardown waits for its sessions' end notices, all together.
constexpr std::chrono::milliseconds kTunnelNoticeBound{1000};
}  // namespace
namespace school = mqlib::school;
using mqlib::utils::Timer;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;

client::client(service& owner, mqlib::ws_msg::PeerType peer, std::string address)
    : peerType(peer),
      owner_(owner),
      proto_(owner.proto()),
      timing_(owner.timing()),
      ip_(std::move(address)),
      reconnectWorker_(
          std::make_unique<mqlib::utils::SerialExecutor>("cloud-reconnect", kReconnectQueue)),
      requestWorker_(
          std::make_unique<mqlib::utils::SerialExecutor>("cloud-request", kRequestQueue)) {
  flushTokenTimer = Timer::Periodic(timing_.tokenFlushPeriod);
  flushPeriod_ = timing_.tokenFlushPeriod.count();
  stateMachine.init();
}

client::~client() {
  // The timers' callbacks and the tasks use this client: end them first. (A client whose
  // task never ran was not destroyed: the reconnection wait is cut short here too.)
  running = false;
  cancel_.Close();
  stateMachine.cleanTimer();
  {
    // From here on the token timer posts nothing; what it posted is in requestWorker_.
    std::lock_guard<std::mutex> lock(spawnMutex_);
    closing_ = true;
  }
  auto takeTokenTimer = [this] {
    std::unique_ptr<Timer> t;
    {
      std::unique_lock<std::shared_mutex> lock(rwMutex);
      t = std::move(getTokenTimer);
    }
    t.reset();
  };
  takeTokenTimer();
  // Queued jobs still run (the reconnection's wait is cut short by cancel_), then the
  // workers end. A token request may have started a new token timer meanwhile.
  reconnectWorker_.reset();
  requestWorker_.reset();
  takeTokenTimer();
}

bool client::postRequest(const char* what, std::function<void()> fn) {
  if (requestWorker_->TryPost([this, fn = std::move(fn)] {
        if (running) fn();
      }))
    return true;
  log::Warnf("request queue of client:{} is full ({} queued), {} not run", id.load(), kRequestQueue,
             what);
  return false;
}

std::shared_ptr<client> client::newClient(service& owner, mqlib::ws_msg::PeerType peer,
                                          const std::string& address) {
  // Destroyed off the messaging client's threads when one of its callbacks lets go last.
  auto c = mqlib::utils::MakeReleasedOffThread(new client(owner, peer, address));
  // Running from creation on, so that a stop that comes before the task starts is queued.
  c->running = true;
  // In the registry before its task can end (the task removes it again).
  owner.addClient(c);
  owner.goClient("cloud-client", [c, &owner] {
    c->run();
    c->destroy();
    owner.deleteClient(c.get());
  });
  return c;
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

void client::setMQClientLocked(std::shared_ptr<mqlib::mq::Client> c, std::shared_ptr<mqLink> link) {
  std::shared_ptr<mqlib::mq::Client> old;
  {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    old = std::move(mqSnap_);
    mqSnap_ = c;
  }
  mqClient = std::move(c);
  if (link_ && link_ != link) link_->Retire();
  link_ = std::move(link);
}

Timer::Duration client::flushTokenPeriod() const {
  return Timer::Duration(flushPeriod_.load());
}

// ---- queues ----

bool client::onLoop() const {
  return loopThread_.load() == std::this_thread::get_id();
}

bool client::postInner(innerMsgID m) {
  if (!onLoop()) return innerMsgChan.Put(innerMsg{m, nullptr});
  if (innerMsgChan.Size() >= kInnerMsgChanCapacity) {
    log::Warnf("inner msg queue of client:{} is full, keep inner msg:{} for the next turn",
               id.load(), static_cast<int>(m));
  }
  return innerSpill_.Put(innerMsg{m, nullptr});
}

void client::flushOwnQueues() {
  innerSpill_.Refill();
  stateSpill_.Refill();
}

// ---- event loop ----

void client::run() {
  running = true;
  loopThread_ = std::this_thread::get_id();
  if (connect() != 0) {
    log::Warnf("connect failed, return");
    return;
  }
  while (running) {
    flushOwnQueues();
    int i = mqlib::utils::WaitAny({&innerMsgChan, flushTokenTimer.get(), &stateMachine.stateChan});
    switch (i) {
      case 0:
        if (auto m = innerMsgChan.TryGet()) innerMsgProcess(*m);
        break;
      case 1:
        if (flushTokenTimer->TryTake()) postInner(getTokenNow);
        break;
      case 2:
        if (auto s = stateMachine.stateChan.TryGet()) stateProcess(*s);
        break;
      default:
        break;
    }
  }
  log::Warnf("running destroy now");
}

int client::connect() {
  // Alive while the attempt runs, however long it waits (see probe).
  takeProbeAnswers(+1);
  bool stopAfter = false;
  int ret;
  {
    std::unique_lock<std::shared_mutex> lock(rwMutex);
    ret = connectLocked(stopAfter);
  }
  takeProbeAnswers(-1);
  if (stopAfter) stop();
  return ret;
}

int client::connectLocked(bool& stopAfter) {
  if (!running) {
    // Stopped while a reconnection was waiting: no new messaging client.
    log::Debugf("client:{} is stopped, not connect", id.load());
    return -1;
  }
  const std::string uuid = manager::UUID();
  if (uuid.empty()) {
    log::Warnf("no uuid, disconnect now");
    stopAfter = true;
    return -1;
  }
  if (mqClient) {
    log::Warnf("client:{} has connected, do nothing", id.load());
    return 0;
  }
  std::vector<mqlib::mq::TopicQos> subs = {
      {school::GetInputTopic(uuid, 0), 1},
      {school::GetInputTopic("all", 0), 1},
  };
  std::shared_ptr<mqlib::mq::Client> mq;
  mqlib::utils::Error err;
  const std::string ip = getIP();
  if (peerType != PeerGroup && peerType != PeerCloud) {
    log::Errorf("invaild peer :{}", static_cast<int>(peerType));
    return -1;
  }
  if (peerType == PeerGroup && ip.empty()) {
    log::Warnf("invalid ip, can not connect");
    stopAfter = true;
    return 0;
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
  if (peerType == PeerGroup) {
    // An IPv6 literal goes in brackets, so that its colons are not taken for the port's.
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    err = proto_.NewGroupSchoolClient("tcps://" + host + ":1884", owner_.proxyVersion(), uuid, subs,
                                      onMsg, onState, mq);
  } else {
    err = proto_.NewSchoolClient(owner_.proxyVersion(), uuid, subs, onMsg, onState, mq);
  }
  if (err || !mq) {
    link->Retire();
    log::Errorf("init mq client failed, please process :{}", err.Text());
    return -1;
  }
  id = mq->GetClientID();
  setMQClientLocked(std::move(mq), std::move(link));
  log::Debugf("new client sucess id:{} ip:{}", id.load(), ip);
  return 0;
}

void client::destroy() {
  log::Infof("destroy client:{} now", id.load());
  {
    std::lock_guard<std::mutex> lock(probeMutex_);
    probeClosed_ = true;
  }
  takeProbeAnswers();  // an ended client is not a stuck one
  if (auto ws = manager::GetSrvWebsocket()) ws->CloudDisconnected(peerType);
  // Sessions left (normally none: the stop has ended them) end while the connection, if
  // any, can still carry their end notices.
  stopTunnels(false);
  std::shared_ptr<mqlib::mq::Client> mq;  // released after the lock
  {
    std::unique_lock<std::shared_mutex> lock(rwMutex);
    running = false;
    stateMachine.destroy();
    flushTokenTimer->Stop();
    innerMsgChan.Close();
    cancel_.Close();
    if (mqClient) {
      // Not reached in practice: every way out of the event loop has let go of it.
      // No longer offered (forwards, handlers) before it is disconnected.
      mq = mqClient;
      setMQClientLocked(nullptr, nullptr);
      mq->Disconnect();
    }
  }
}

// ---- inner messages and stopping ----

void client::stop() {
  log::Infof("stop client:{} :{} now", id.load(), getIP());
  if (running) {
    // Never waits (the caller may be a command worker or the service): what does not fit
    // into the full queue is kept for the loop's next turn.
    innerSpill_.Put(innerMsg{stopNow, nullptr});
  } else {
    log::Errorf("client:{} has stopped", id.load());
  }
}

void client::reConnect() {
  setState(MQConnectFailed);
}

void client::getTokenFromCloud() {
  postInner(getTokenNow);
}

void client::probe(std::shared_ptr<void> answer) {
  std::vector<std::shared_ptr<void>> answered;  // let go of after the lock
  std::lock_guard<std::mutex> lock(probeMutex_);
  if (probeClosed_ || connecting_ > 0) {
    answered.push_back(std::move(answer));
    return;
  }
  probeAnswers_.push_back(std::move(answer));
  if (probeQueued_) return;
  probeQueued_ = innerSpill_.Put(innerMsg{probeNow, nullptr});
  // Refused only by a closed queue: the loop has ended.
  if (!probeQueued_) answered.swap(probeAnswers_);
}

std::vector<std::shared_ptr<void>> client::takeProbeAnswers(int connecting) {
  std::lock_guard<std::mutex> lock(probeMutex_);
  connecting_ += connecting;
  return std::exchange(probeAnswers_, {});
}

void client::innerMsgProcess(const innerMsg& m) {
  switch (m.id) {
    case getTokenNow:
      flushToken();
      break;
    case stopNow: {
      log::Warnf("recv stop msg, stop client :{} now", id.load());
      // The sessions end first, while the connection still carries their end notices.
      stopTunnels(false);
      std::shared_ptr<mqlib::mq::Client> mq;
      std::unique_lock<std::shared_mutex> lock(rwMutex);
      running = false;
      if (mqClient) {
        // No longer offered (forwards, handlers) before it is disconnected.
        mq = mqClient;
        setMQClientLocked(nullptr, nullptr);
        mq->Disconnect();
      }
      break;
    }
    case probeNow: {
      {
        std::lock_guard<std::mutex> lock(probeMutex_);
        probeQueued_ = false;
      }
      takeProbeAnswers();  // answered
      break;
    }
    default:
      log::Errorf("unknown inner msg id:{}", static_cast<int>(m.id));
      break;
  }
}

// ---- token upkeep ----

void client::flushToken() {
  std::unique_lock<std::shared_mutex> lock(rwMutex);
  if (getTokenTimer) {
    log::Debugf("token request of client:{} is pending", id.load());
    return;
  }
  getTokenTimer = Timer::AfterFunc(timing_.tokenRequestDelay, [this] {
    // The task may clear getTokenTimer before this callback has returned, so the
    // destructor cannot rely on destroying the timer to wait for it: see spawnMutex_.
    std::lock_guard<std::mutex> lock(spawnMutex_);
    if (closing_) return;
    if (!requestWorker_->TryPost([this] { tokenRequestTask(); })) {
      log::Warnf("request queue of client:{} is full ({} queued), token request not run", id.load(),
                 kRequestQueue);
    }
  });
}

void client::tokenRequestTask() {
  auto mq = getMQClient();
  const std::string uuid = manager::UUID();
  auto req = school::NewTokenRequest(uuid);
  mqlib::mq::ResMsg res;
  auto err = proto_.SendSyncRequest(mq.get(), school::GetOutputTopic(uuid, msg::IDTokenRequest),
                                    &req, msg::IDSchoolToken, res);
  mq.reset();
  {
    std::unique_ptr<Timer> done;  // destroyed after the lock
    {
      std::unique_lock<std::shared_mutex> lock(rwMutex);
      done = std::move(getTokenTimer);
    }
  }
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
  flushTokenTimer->Reset(period);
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

void client::stopTunnels(bool byDisconnect) {
  std::map<std::string, std::shared_ptr<mqWSClient>> sessions;
  {
    std::lock_guard<std::mutex> lock(tunnelMutex_);
    sessions.swap(tunnels_);
  }
  if (sessions.empty()) return;
  // Answered by letting go: the token's last holder (a session whose end notice has been
  // handed over, or this function) wakes the wait.
  struct signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto sig = std::make_shared<signal>();
  {
    std::shared_ptr<void> token(nullptr, [sig](void*) {
      std::lock_guard<std::mutex> lock(sig->mu);
      sig->done = true;
      sig->cv.notify_all();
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
  sessions.clear();
  std::unique_lock<std::mutex> lock(sig->mu);
  if (!sig->cv.wait_for(lock, kTunnelNoticeBound, [&] { return sig->done; })) {
    log::Warnf("end notices of client:{} not all sent within {}ms", id.load(),
               kTunnelNoticeBound.count());
  }
}

}  // namespace proxy::cloud
