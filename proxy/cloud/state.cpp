#include "proxy/cloud/state.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/service.h"
#include "proxy/manager/manager.h"
#include "proxy/manager/status.h"

namespace proxy::cloud {

namespace log = mqlib::log;
namespace msg = mqlib::msg;
namespace school = mqlib::school;
using mqlib::ws_msg::CloudState;

// Folds the states into three: the steps between a failed link and Online, such as JoinRequest,
// JoinFailed and Upgrade, are shown as Reconnect.
CloudState cloudStateOf(state s) {
  switch (s) {
    case MQConnectFailed:
      return mqlib::ws_msg::ConnectError;
    case Online:
      return mqlib::ws_msg::ConnectSuccess;
    default:
      return mqlib::ws_msg::Reconnect;
  }
}

// ---- stateMachineInfo ----

void stateMachineInfo::init() {
  curState = MQConnectFailed;
}

void stateMachineInfo::addTimer(const clientStrand& strand, std::weak_ptr<void> life, Duration d,
                                std::function<void()> f) {
  std::unique_ptr<boost::asio::steady_timer> old;  // destroyed after the lock
  std::lock_guard<std::mutex> lock(mutex);
  old = std::move(timer);
  if (old) old->cancel();
  const uint64_t gen = ++timerGen;
  timer = std::make_unique<boost::asio::steady_timer>(strand, d);
  timer->async_wait(
      [this, life = std::move(life), f = std::move(f), gen](const boost::system::error_code& ec) {
        if (ec) return;
        auto alive = life.lock();
        if (!alive || !freeTimer(gen)) return;  // stopped or replaced meanwhile
        f();
      });
}

void stateMachineInfo::cleanTimer() {
  std::unique_ptr<boost::asio::steady_timer> old;  // destroyed after the lock
  std::lock_guard<std::mutex> lock(mutex);
  ++timerGen;
  old = std::move(timer);
  if (old) old->cancel();
}

bool stateMachineInfo::freeTimer(uint64_t gen) {
  std::unique_ptr<boost::asio::steady_timer> self;  // destroyed after the lock
  std::lock_guard<std::mutex> lock(mutex);
  if (gen != timerGen || !timer) return false;
  // Forgotten: this runs in the timer's own handler, which holds what it needs.
  self = std::move(timer);
  return true;
}

void stateMachineInfo::destroy() {
  cleanTimer();
  stateChan.Close();
}

// ---- state changes ----

void client::setState(state s) {
  if (!running) {
    log::Errorf("set state :{} failed, client is stop", static_cast<int>(s));
    return;
  }
  if (stateMachine.stateChan.Size() >= stateMachineInfo::kStateChanCapacity) {
    log::Warnf("state queue of client:{} is full, keep state:{} for the next turn", id.load(),
               static_cast<int>(s));
  }
  if (!stateMachine.stateChan.Put(s)) {
    log::Errorf("set state :{} failed, client is stop", static_cast<int>(s));
  }
}

void client::setStateNoWait(state s) {
  setState(s);
}

void client::stateProcess(state s) {
  const state old = stateMachine.curState.load();
  if (s == old) {
    log::Warnf("state is the same :{}", static_cast<int>(s));
    return;
  }
  stateMachine.curState = s;
  manager::status::linkStateChanged(peerType, s);
  stateMachine.cleanTimer();
  int ret = 0;
  switch (s) {
    case MQConnectFailed:
      startReconnect();
      break;
    case MQConnected:
      ret = mqConnectedStateProcess(old);
      break;
    case MQReconnecting:
      break;
    case JoinRequest:
      ret = joinStateProcess(old);
      break;
    case JoinFailed:
      stateMachine.addTimer(strand_, weak_from_this(), timing_.joinRetry,
                            [this] { setStateNoWait(JoinRequest); });
      break;
    case Upgrade:
      break;
    case Online:
      ret = onlineStateProcess(old);
      break;
    default:
      log::Errorf("unknown state :{}", static_cast<int>(s));
      return;
  }
  if (ret != 0) return;
  updatePeerState(cloudStateOf(s));
}

int client::mqConnectedStateProcess(state old) {
  switch (old) {
    case MQConnectFailed:
    case MQConnected:
    case MQReconnecting:
      setState(JoinRequest);
      return 0;
    case JoinRequest:
    case JoinFailed:
    case Upgrade:
    case Online:
      return 0;
    default:
      log::Warnf("cur state is :{}, do nothing", static_cast<int>(old));
      return -1;
  }
}

int client::joinStateProcess(state old) {
  switch (old) {
    case MQConnectFailed:
    case MQReconnecting:
      log::Warnf("cur state is:{} err, can not send join cloud, wait", static_cast<int>(old));
      return -1;
    case MQConnected:
    case JoinFailed:
    case Online:
      joinPeer([this](int ret) {
        if (ret != 0) setState(JoinFailed);
      });
      return 0;
    case Upgrade:
      return 0;
    default:
      log::Warnf("cur state is :{}, do nothing", static_cast<int>(old));
      return -1;
  }
}

int client::onlineStateProcess(state old) {
  switch (old) {
    case MQConnectFailed:
    case MQConnected:
    case MQReconnecting:
      log::Warnf("cur state is:{} err, can not send join cloud, wait", static_cast<int>(old));
      return -1;
    case JoinRequest:
    case JoinFailed:
    case Upgrade:
      return 0;
    default:
      log::Warnf("cur state is :{}, do nothing", static_cast<int>(old));
      return -1;
  }
}

void client::updatePeerState(CloudState cs) {
  // MQConnected, JoinRequest and JoinFailed in a row share one CloudState and cause a single
  // update. A token that changes without a change of state is not sent from here.
  if (cs == stateMachine.cloudState.load()) return;
  stateMachine.cloudState = cs;
  if (auto ws = manager::GetSrvWebsocket()) ws->UpdateCloudInfo(peerType, getToken(), cs);
}

// ---- reconnection ----

void client::startReconnect() {
  if (reconnecting_) {
    // One may wait behind the running one; a further one is not needed: the waiting one
    // tears down whatever connection is current and connects anew.
    if (reconnectQueued_) {
      log::Debugf("client:{} has a reconnection waiting already", id.load());
    }
    reconnectQueued_ = true;
    return;
  }
  reconnecting_ = true;
  // The sessions end first: when the connection still stands (a new group server address),
  // their end notices go out; when it is gone, they fail at once.
  stopTunnels(true, [this] {
    dropMQClient();
    reconnectTimer_.expires_after(timing_.reconnectDelay);
    reconnectTimer_.async_wait(boost::asio::bind_executor(
        strand_, [w = weak_from_this()](const boost::system::error_code& ec) {
          auto self = w.lock();
          if (!self || self->ended_) return;  // cut short when the client ends meanwhile
          if (ec) {
            self->reconnectDone();
            return;
          }
          self->connect([w](int) {
            if (auto c = w.lock()) c->reconnectDone();
          });
        }));
  });
}

void client::reconnectDone() {
  reconnecting_ = false;
  if (ended_ || stopping_) return;
  if (reconnectQueued_) {
    reconnectQueued_ = false;
    startReconnect();
  }
}

// ---- join ----

void client::joinPeer(std::function<void(int)> done) {
  auto mq = getMQClient();
  const std::string uuid = manager::UUID();
  std::string version = manager::SchoolVersion();
  version.erase(std::remove(version.begin(), version.end(), '.'), version.end());

  auto req = school::NewJoinRequest(uuid);
  req.Version = version;
  if (auto ips = proto_.GetHostIP()) {
    req.IPList = std::move(*ips);
    req.IPListPresent = true;
  }
  if (auto macs = proto_.GetHostMac()) {
    req.MacList = std::move(*macs);
    req.MacListPresent = true;
  }
  req.ClientID = mq ? mq->GetLoadBalanceClientID() : 0;

  if (!mq) {
    log::Errorf("mqtt client is nil");
    joinDone(mq, uuid, mqlib::utils::Error("mqtt client is nil"), {}, done);
    return;
  }
  // From request to answer: what the join's duration metric counts.
  const auto start = std::chrono::steady_clock::now();
  proto_.SendRequestAsync(
      mq.get(), school::GetOutputTopic(uuid, msg::IDJoinRequest), &req, msg::IDJoinResponse,
      [w = weak_from_this(), strand = strand_, mq, uuid, done, start, peer = peerType](
          const mqlib::utils::Error& err, mqlib::mq::ResMsg res) {
        if (!err) {  // an unanswered join counts in joins_total{code="none"} alone
          mqlib::metrics::JoinDuration(
              peer,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        boost::asio::post(strand, [w, mq, uuid, done, err, res = std::move(res)] {
          auto self = w.lock();
          if (!self || self->ended_ || self->stopping_) return;
          self->joinDone(mq, uuid, err, res, done);
        });
      });
}

void client::joinDone(const std::shared_ptr<mqlib::mq::Client>& mq, const std::string& uuid,
                      const mqlib::utils::Error& err, const mqlib::mq::ResMsg& res,
                      const std::function<void(int)>& done) {
  auto finish = [&](int ret) {
    if (done) done(ret);
  };
  if (mq && mq != mqClient) {
    // The connection it was sent on is gone: the new one joins on its own.
    log::Debugf("join answer of a replaced connection of client:{} dropped", id.load());
    return;
  }
  if (err) {
    log::Warnf("send join request failed:{}", err.Text());
    mqlib::metrics::JoinResult(peerType, -1);
    manager::status::linkError(peerType, "join request got no answer: " + err.Text());
    return finish(-1);
  }
  mqlib::metrics::JoinResult(peerType, res.Code);
  if (res.Code != msg::ReturnSuccess) {
    manager::status::linkError(
        peerType, fmt::format("join refused, result code {}", static_cast<int>(res.Code)));
  }
  switch (res.Code) {
    case msg::ReturnSuccess: {
      setState(Online);
      log::Debugf("get response msg:{}", mqlib::utils::MaskedForLog(res.Msg));
      school::JoinResponse resp;
      if (resp.UnPackMessage(res.Msg)) {
        log::Warnf("get response msg failed, get token now");
        postInner(getTokenNow);
      } else if (updateTokenInfo(resp.Token, resp.TokenExpire) != utils::ReturnOk) {
        postInner(getTokenNow);
      }
      return finish(0);
    }
    case msg::ReturnUpgradeProxy:
      log::Warnf("upgrade proxy");
      setState(Upgrade);
      return finish(0);
    case msg::ReturnNotFindUUID:
      log::Warnf("get join reponse failed, can not find uuid:{}, retry next minutes",
                 mqlib::utils::PrintableForLog(uuid));
      return finish(-1);
    case msg::ReturnUUIDIsOnline:
      log::Warnf("uuid:{} is online in cloud", mqlib::utils::PrintableForLog(uuid));
      return finish(-1);
    case msg::ReturnMACValidateFailed:
      log::Warnf(
          "get join reponse failed, mac validate failed, ret code :{},uuid:{}, retry next "
          "minutes",
          static_cast<int>(res.Code), mqlib::utils::PrintableForLog(uuid));
      return finish(-1);
    default:
      log::Warnf("get join reponse failed, ret code :{}, retry next minutes",
                 static_cast<int>(res.Code));
      return finish(-1);
  }
}

// ---- connection-state events ----

void mqConnectStatusProcess(const mqLink& link, mqlib::mq::Client* mqClient,
                            mqlib::mq::ConnectState cs) {
  const uint32_t mqID = mqClient ? mqClient->GetClientID() : 0u;
  // The link knows its cloud client, also before that client has recorded the messaging
  // client: no lookup, no wait. A retired link's messaging client is no one's any more.
  std::shared_ptr<client> c = link.live() ? link.owner() : nullptr;
  if (!c) {
    log::Warnf("client:{} has destroy", mqID);
    return;
  }
  switch (cs) {
    case mqlib::mq::Disconnect:
      manager::status::linkError(c->peerType, "broker connection lost");
      c->setStateNoWait(MQConnectFailed);
      break;
    // No reconnectTask follows from this state: the messaging client is still trying by itself.
    // Only Disconnect and ConnectDone lead to MQConnectFailed and a connection rebuilt from here.
    case mqlib::mq::Connecting:
      c->setStateNoWait(MQReconnecting);
      break;
    case mqlib::mq::ConnectSuccess:
      c->setStateNoWait(MQConnected);
      break;
    case mqlib::mq::ConnectDone:
      log::Warnf("client :{} has done, re connect:{} now", c->id.load(),
                 mqlib::utils::PrintableForLog(c->getIP()));
      manager::status::linkError(c->peerType, "broker unreachable after repeated attempts");
      c->setStateNoWait(MQConnectFailed);
      break;
    default:
      log::Errorf("unknown connect state:{}", static_cast<int>(cs));
      break;
  }
}

}  // namespace proxy::cloud
