#include "lib/protocol/school_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "lib/configure/config.h"
#include "lib/mq/identity.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/topic/topic.h"
#include "lib/protocol/app/app.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client_deps.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"
#include "lib/utils/timer.h"

namespace mqlib::protocol {

namespace net = boost::asio;

namespace {

constexpr int kFirstDelay = 1;  // seconds before the second attempt
constexpr int kMaxDelay = 600;  // cap of the doubling delay
constexpr const char* kClientName = "school";

// The node status of the configured client: topic client type, or empty for an unknown type.
std::string topicClientType(uint8_t clientType) {
  switch (clientType) {
    case mq::APPClient:
      return topic::kApp;
    case mq::SchoolClient:
      return topic::kSchool;
    default:
      return {};
  }
}

utils::Error packStatus(const std::string& clientType, const mq::Config& cfg,
                        msg::OnlineStatus state, std::string& out) {
  auto fill = [&](msg::nodeStatus& st) {
    st.State = state;
    st.BrokerIP = cfg.Broker;
    st.ClientID = cfg.ClientID;
    st.Info = cfg.Info;
    return st.PackMessage(out);
  };
  if (clientType == topic::kApp) {
    app::Status st;
    return fill(st);
  }
  school::Status st;
  return fill(st);
}

// The loop shared by both factories: `attempt` makes one try and tells whether it created
// the client; the wait doubles after each failure up to kMaxDelay.
utils::Error retryLoop(const factoryDeps& deps, const std::function<bool(int delay)>& attempt) {
  for (int failed = 1;; ++failed) {
    int delay = factoryRetryDelay(failed);
    if (attempt(delay)) return {};
    deps.wait(delay);
  }
}

// The broker's password and CA file, as the library record holds them when a client is made.
// The group server's broker gets a password of its own when one is set: it must not learn
// the cloud's.
void brokerSettings(mq::Config& cfg, int8_t peer) {
  const auto& cs = configure::Global().CloudServer;
  cfg.BrokerPassword = peer == 1 ? configure::GroupBrokerPassword(cs) : cs.BrokerPassword;
  cfg.BrokerCAFile = cs.BrokerCaFile;
}

// The load balancer and the salts of its signs, as the library record holds them at each
// exchange.
mq::AuthSettings authSettings() {
  const auto& cs = configure::Global().CloudServer;
  return mq::AuthSettings{cs.Host, cs.LbRequestSalt, cs.LbResponseSalt};
}

// What tells the two factories' clients apart.
struct clientSettings {
  std::string mqttClientID;
  std::string broker;
  int64_t clientID = 0;
  int8_t peer = 0;  // the local link's peer type
  mq::ClientInfo info;
};

// One attempt's client, with the settings both factories give it: the node's response
// base, hello, will and response subscription, the caller's subscriptions and connection
// handler, and the broker's password and CA file. A failure is logged for the retry.
bool createClient(const factoryDeps& deps, const clientSettings& s, const std::string& uuid,
                  const std::vector<mq::TopicQos>& subscribes, const mq::MessageHandler& handler,
                  const mq::ConnectStatusHandler& connectHandler, std::shared_ptr<mq::Client>& out,
                  int delay) {
  mq::Config cfg;
  cfg.ResponseTopic = topic::GetResponseTopicBase(topic::kSchool, uuid);
  cfg.Broker = s.broker;
  cfg.ClientID = s.clientID;
  cfg.Peer = s.peer;
  cfg.Info = s.info;
  cfg.RequestTimeout = 0;
  GetDefaultConfig(cfg);
  cfg.SubscribeParam = subscribes;
  cfg.ConnectHandler = connectHandler;
  brokerSettings(cfg, s.peer);
  utils::Error err = deps.newClient(s.mqttClientID, &cfg, handler, out);
  if (err) {
    log::Warnf("new mqtt client failed, err:{}, retry next time:{}", err.Text(), delay);
    return false;
  }
  return true;
}

}  // namespace

int factoryRetryDelay(int failedAttempts) {
  int d = kFirstDelay;
  for (int i = 1; i < failedAttempts && d < kMaxDelay; ++i) d *= 2;
  return std::min(d, kMaxDelay);
}

void versionCheck(const std::string& version) {
  if (version.empty()) log::Panicf("please input version");
}

utils::Error GetDefaultConfig(mq::Config& cfg) {
  std::string ct = topicClientType(cfg.Info.ClientType);
  if (ct.empty()) {
    log::Warnf("unknown client type :{}", cfg.Info.ClientType);
    return {};
  }
  cfg.ResponseTopic = topic::GetResponseTopicBase(ct, cfg.Info.UUID);
  std::string output = topic::GetOutputTopic(ct, cfg.Info.UUID, msg::IDNodeStatus);

  std::string online;
  std::string offline;
  if (auto err = packStatus(ct, cfg, msg::StatusOnline, online)) return err;
  if (auto err = packStatus(ct, cfg, msg::StatusOffline, offline)) return err;

  mq::Message hello;
  hello.Topic = output;
  hello.Qos = 2;  // lowered to 1 when it is published
  hello.Body = std::move(online);
  hello.Retained = true;
  cfg.Hellos.push_back(std::move(hello));

  mq::Message will;
  will.Topic = output;
  will.Qos = 2;
  will.Body = std::move(offline);
  will.Retained = true;
  cfg.Wills = std::move(will);

  cfg.Subscribes.push_back(mq::TopicQos{cfg.ResponseTopic + "#", 2});
  return {};
}

factoryDeps defaultFactoryDeps() {
  factoryDeps d;
  d.auth = [](const std::string& uuid, const std::string& name, uint8_t type,
              const std::string& ver, authResult& ret, mq::ClientInfo& info) {
    mq::ClientAuthRet r;
    utils::Error err = mq::GetClientIDAndAuthClient(authSettings(), uuid, name, type, ver, r, info);
    ret.ID = r.ID;
    ret.Broker = r.Broker;
    return err;
  };
  d.clientInfo = [](const std::string& uuid, const std::string& name, uint8_t type,
                    const std::string& ver) { return mq::NewClientInfo(uuid, name, type, ver); };
  d.newClient = &mq::NewClient;
  d.wait = [](int seconds) { utils::SleepFor(std::chrono::seconds(seconds)); };
  return d;
}

utils::Error newSchoolClientWith(const factoryDeps& deps, const std::string& version,
                                 const std::string& uuid,
                                 const std::vector<mq::TopicQos>& subscribes,
                                 mq::MessageHandler handler,
                                 mq::ConnectStatusHandler connectHandler,
                                 std::shared_ptr<mq::Client>& out) {
  versionCheck(version);
  return retryLoop(deps, [&](int delay) {
    authResult ret;
    mq::ClientInfo info;
    utils::Error err = deps.auth(uuid, kClientName, mq::SchoolClient, version, ret, info);
    if (err) {
      log::Warnf("get client id failed, err:{}, retry next time:{}",
                 utils::PrintableForLog(err.Text()), delay);
      metrics::CloudLinkError(2, "load balancer: " + err.Text());
      return false;
    }
    if (ret.ID == 0) {
      log::Warnf("client id is invaild from auth ret");
      return false;
    }
    // The broker password and every reply go over this link: never in the clear, whatever
    // the answer names (an empty broker is refused by the client's creation). A TLS URL
    // that names no usable broker (no host) is refused for what it is.
    if (mq::brokerURL b = mq::parseBrokerURL(ret.Broker); !ret.Broker.empty() && !b.tls) {
      log::Errorf("refuse broker without tls:{}, retry next time:{}",
                  utils::PrintableForLog(ret.Broker), delay);
      return false;
    } else if (!ret.Broker.empty() && b.invalid) {
      log::Errorf("refuse invalid broker url:{} ({}), retry next time:{}",
                  utils::PrintableForLog(ret.Broker), utils::PrintableForLog(b.invalid.Text()),
                  delay);
      metrics::CloudLinkError(2, "load balancer named an unusable broker: " + b.invalid.Text());
      return false;
    }
    clientSettings s{fmt::format("school__{}", ret.ID), ret.Broker, ret.ID, 2 /* the cloud */,
                     info};
    return createClient(deps, s, uuid, subscribes, handler, connectHandler, out, delay);
  });
}

utils::Error newGroupSchoolClientWith(const factoryDeps& deps, const std::string& broker,
                                      const std::string& version, const std::string& uuid,
                                      const std::vector<mq::TopicQos>& subscribes,
                                      mq::MessageHandler handler,
                                      mq::ConnectStatusHandler connectHandler,
                                      std::shared_ptr<mq::Client>& out) {
  versionCheck(version);
  return retryLoop(deps, [&](int delay) {
    clientSettings s{uuid, broker, 0, 1 /* the group server */,
                     deps.clientInfo(uuid, kClientName, mq::SchoolClient, version)};
    return createClient(deps, s, uuid, subscribes, handler, connectHandler, out, delay);
  });
}

utils::Error NewSchoolClient(const std::string& version, const std::string& uuid,
                             const std::vector<mq::TopicQos>& subscribes,
                             mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler,
                             std::shared_ptr<mq::Client>& out) {
  return newSchoolClientWith(defaultFactoryDeps(), version, uuid, subscribes, std::move(handler),
                             std::move(connectHandler), out);
}

utils::Error NewGroupSchoolClient(const std::string& broker, const std::string& version,
                                  const std::string& uuid,
                                  const std::vector<mq::TopicQos>& subscribes,
                                  mq::MessageHandler handler,
                                  mq::ConnectStatusHandler connectHandler,
                                  std::shared_ptr<mq::Client>& out) {
  return newGroupSchoolClientWith(defaultFactoryDeps(), broker, version, uuid, subscribes,
                                  std::move(handler), std::move(connectHandler), out);
}

int SendNodeStatus(mq::Client* client) {
  if (!client) {
    log::Errorf("mqtt client is nil");
    return -1;
  }
  const mq::Config& cfg = client->GetConfig();
  std::string ct = topicClientType(cfg.Info.ClientType);
  if (ct.empty()) {
    log::Warnf("unknown client type :{}", cfg.Info.ClientType);
    return -1;
  }
  std::string output = topic::GetOutputTopic(ct, cfg.Info.UUID, msg::IDNodeStatus);
  std::string body;
  if (utils::Error err = packStatus(ct, cfg, msg::StatusOnline, body)) {
    log::Warnf("send request failed, err:{}", err.Text());
    return 0;
  }
  if (utils::Error err = client->SendRetainMessage(output, body)) {
    log::Warnf("send request failed, err:{}", err.Text());
  }
  return 0;
}

namespace {

// What both reply senders check before sending: a client, and a body that packs into `data`.
utils::Error packReply(mq::Client* client, const msg::Pack* body, std::string& data) {
  if (!client) {
    log::Errorf("mqtt client is nil");
    return utils::Error("mqtt client is nil");
  }
  if (!body) return utils::Error("invalid msg");
  return body->PackMessage(data);
}

}  // namespace

utils::Error SendResponseMsg(mq::Client* client, const std::optional<mq::PeerInfo>& peer,
                             uint8_t code, uint32_t answerID, const msg::Pack* body) {
  std::string data;
  if (utils::Error err = packReply(client, body, data)) return err;
  return client->SendResponseMessage(peer, code, answerID, data);
}

void SendResponseMsgAsync(mq::Client* client, const std::optional<mq::PeerInfo>& peer, uint8_t code,
                          uint32_t answerID, const msg::Pack* body,
                          std::function<void(const utils::Error&)> onDone) {
  std::string data;
  if (utils::Error err = packReply(client, body, data)) {
    if (onDone) onDone(err);
    return;
  }
  client->SendResponseMessageAsync(peer, code, answerID, data, std::move(onDone));
}

utils::Error SendSyncRequest(mq::Client* client, const std::string& topic, const msg::Pack* body,
                             uint32_t answerID, mq::ResMsg& out) {
  if (!client) {
    log::Errorf("mqtt client is nil");
    return utils::Error("mqtt client is nil");
  }
  if (!body) return utils::Error("invalid msg");
  std::string data;
  if (utils::Error err = body->PackMessage(data)) return err;
  utils::U32 expect;
  if (answerID != 0) expect = utils::SomeU32(answerID);
  utils::Error err = client->SendSyncRequestMessage(topic, 1, data, expect, out);
  if (answerID == msg::IDSchoolToken) {
    const bool ok = !err && out.Code == msg::ReturnSuccess;
    metrics::TokenRefresh(client->GetConfig().Peer, ok);
    if (!ok) {
      metrics::CloudLinkError(
          client->GetConfig().Peer,
          err ? "token request failed: " + err.Text()
              : fmt::format("token request refused, result code {}", static_cast<int>(out.Code)));
    }
  }
  return err;
}

// ---- without waiting ----
//
// For now these run the waiting forms on a task of their own per call.

namespace {

class threadAttempt : public ConnectAttempt {
 public:
  void Cancel() override { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

std::shared_ptr<ConnectAttempt> startOnTask(
    std::function<utils::Error(std::shared_ptr<mq::Client>&)> make, ConnectDone onDone) {
  auto attempt = std::make_shared<threadAttempt>();
  std::thread([attempt, make = std::move(make), onDone = std::move(onDone)] {
    std::shared_ptr<mq::Client> c;
    utils::Error err = make(c);
    if (attempt->cancelled()) {
      if (c) c->Disconnect();
      c.reset();
      if (!err) err = utils::Error("connection attempt cancelled");
    }
    net::post(utils::IO(), [onDone, err, c] { onDone(err, c); });
  }).detach();
  return attempt;
}

}  // namespace

void SendRequestAsync(mq::Client* client, const std::string& topic, const msg::Pack* body,
                      uint32_t answerID, RequestDone onDone) {
  std::shared_ptr<mq::Client> keep = client ? client->weak_from_this().lock() : nullptr;
  std::string data;
  utils::Error err;
  if (!client) {
    err = utils::Error("mqtt client is nil");
  } else if (!body) {
    err = utils::Error("invalid msg");
  } else {
    err = body->PackMessage(data);
  }
  if (err || !keep) {
    if (!err) err = utils::Error("mqtt client is nil");
    net::post(utils::IO(), [onDone, err] { onDone(err, mq::ResMsg{}); });
    return;
  }
  std::thread([keep, topic, data = std::move(data), answerID, onDone = std::move(onDone)] {
    struct rawBody : msg::Pack {
      std::string d;
      utils::Error PackMessage(std::string& out) const override {
        out = d;
        return {};
      }
      utils::Error UnPackMessage(std::string_view) override { return {}; }
    } b;
    b.d = data;
    mq::ResMsg res;
    utils::Error e = SendSyncRequest(keep.get(), topic, &b, answerID, res);
    onDone(e, std::move(res));
  }).detach();
}

std::shared_ptr<ConnectAttempt> StartSchoolClient(const std::string& version,
                                                  const std::string& uuid,
                                                  const std::vector<mq::TopicQos>& subscribes,
                                                  mq::MessageHandler handler,
                                                  mq::ConnectStatusHandler connectHandler,
                                                  ConnectDone onDone) {
  return startOnTask(
      [=](std::shared_ptr<mq::Client>& out) {
        return NewSchoolClient(version, uuid, subscribes, handler, connectHandler, out);
      },
      std::move(onDone));
}

std::shared_ptr<ConnectAttempt> StartGroupSchoolClient(
    const std::string& broker, const std::string& version, const std::string& uuid,
    const std::vector<mq::TopicQos>& subscribes, mq::MessageHandler handler,
    mq::ConnectStatusHandler connectHandler, ConnectDone onDone) {
  return startOnTask(
      [=](std::shared_ptr<mq::Client>& out) {
        return NewGroupSchoolClient(broker, version, uuid, subscribes, handler, connectHandler,
                                    out);
      },
      std::move(onDone));
}

}  // namespace mqlib::protocol
