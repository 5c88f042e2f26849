#include "lib/protocol/school_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/configure/config.h"
#include "lib/mq/identity.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/topic/topic.h"
#include "lib/protocol/app/app.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client_deps.h"
#include "lib/utils/http_pool.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "lib/utils/reaper.h"
#include "lib/utils/text.h"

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

// Callers must rule out an unknown type first, because everything other than topic::kApp is packed
// as a school status. The body copies the broker, client ID and identity from `cfg`, so these have
// to be filled in by then.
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
  // The bound on `d` ends the doubling early, so a large count cannot overflow. Ten failures
  // double nine times and give 512; eleven give 1024, which the return cuts to 600. A count of
  // zero or less skips the loop and gives 1.
  for (int i = 1; i < failedAttempts && d < kMaxDelay; ++i) d *= 2;
  return std::min(d, kMaxDelay);
}

// The factories call this before their retry loop, since an empty version would stay empty however
// often the attempt is repeated.
void versionCheck(const std::string& version) {
  if (version.empty()) log::Panicf("please input version");
}

// Info, Broker and ClientID must be set beforehand, because the status bodies are packed here. An
// unknown client type is logged and leaves `cfg` as it was, with no error returned. Hello and
// subscription are appended while the will is replaced, so a second call on the same `cfg` would
// add duplicates.
utils::Error GetDefaultConfig(mq::Config& cfg) {
  std::string ct = topicClientType(cfg.Info.ClientType);
  if (ct.empty()) {
    log::Warnf("unknown client type :{}", cfg.Info.ClientType);
    return {};
  }
  cfg.ResponseTopic = topic::GetResponseTopicBase(ct, cfg.Info.UUID);
  std::string output = topic::GetOutputTopic(ct, cfg.Info.UUID, msg::IDNodeStatus);

  // Both bodies are packed before the hello or will is stored, so a packing error leaves those
  // untouched; the response topic has already been set.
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

  // The will uses the hello's topic and is retained too. When the connection is lost without a
  // proper disconnect, the broker publishes it and the offline status replaces the retained online
  // one, also for later subscribers.
  mq::Message will;
  will.Topic = output;
  will.Qos = 2;
  will.Body = std::move(offline);
  will.Retained = true;
  cfg.Wills = std::move(will);

  // MQTT lets "#" stand only as a whole topic level, so the base has to end with a slash for this
  // filter to be valid.
  cfg.Subscribes.push_back(mq::TopicQos{cfg.ResponseTopic + "#", 2});
  return {};
}

factoryDeps defaultFactoryDeps() {
  factoryDeps d;
  d.auth = [](const std::string& uuid, const std::string& name, uint8_t type,
              const std::string& ver, authDone done) {
    mq::GetClientIDAndAuthClientAsync(
        authSettings(), utils::SharedHttpPool(), uuid, name, type, ver,
        [done = std::move(done)](const utils::Error& err, mq::ClientAuthRet r,
                                 mq::ClientInfo info) {
          done(err, authResult{r.ID, std::move(r.Broker)}, std::move(info));
        });
  };
  d.clientInfo = [](const std::string& uuid, const std::string& name, uint8_t type,
                    const std::string& ver) { return mq::NewClientInfo(uuid, name, type, ver); };
  d.newClient = &mq::NewClient;
  d.executor = utils::IO().get_executor();
  return d;
}

namespace {

// What a factory call was asked for.
struct factoryRequest {
  bool group = false;
  std::string broker;  // the group server's broker
  std::string version;
  std::string uuid;
  std::vector<mq::TopicQos> subscribes;
  mq::MessageHandler handler;
  mq::ConnectStatusHandler connectHandler;
};

// One factory call's attempts, on a strand of the deps' executor: an attempt (for the cloud
// the load-balancer exchange, then the client; for the group server the client), and after
// a failed one a wait on the strand's timer (1, 2, 4 ... 600 s) before the next. Nothing
// waits: the exchange runs on the shared HTTP pool and comes back to the strand. The outcome
// runs on the strand, once.
//
// `mu_` guards `cancelled_` and `created_`, and is held while a client is created, so that
// once Cancel has returned no client is created any more and one created but not handed
// over yet is Cancel's to disconnect.
class factoryAttempt final : public ConnectAttempt,
                             public std::enable_shared_from_this<factoryAttempt> {
 public:
  factoryAttempt(const factoryDeps& deps, factoryRequest req, ConnectDone onDone)
      : deps_(deps),
        req_(std::move(req)),
        strand_(net::make_strand(deps.executor)),
        timer_(strand_),
        work_(net::prefer(deps.executor, net::execution::outstanding_work.tracked)),
        onDone_(std::move(onDone)) {}

  void start() {
    net::post(strand_, [self = shared_from_this()] { self->attempt(); });
  }

  void Cancel() override {
    std::shared_ptr<mq::Client> orphan;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      orphan = std::move(created_);
    }
    // A disconnect may wait (for the broker, when it has connected already): on the I/O
    // thread it is handed to the reaper.
    if (orphan) utils::ReleaseOffThread([orphan] { orphan->Disconnect(); });
    net::post(strand_, [self = shared_from_this()] {
      self->timer_.cancel();
      self->finish(utils::Error("connection attempt cancelled"), nullptr);
    });
  }

 private:
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  // The next attempt (on the strand).
  void attempt() {
    if (done_ || cancelled()) return;
    int delay = factoryRetryDelay(++attempts_);
    if (req_.group) {
      clientSettings s{req_.uuid, req_.broker, 0, 1 /* the group server */,
                       deps_.clientInfo(req_.uuid, kClientName, mq::SchoolClient, req_.version)};
      create(s, delay);
      return;
    }
    deps_.auth(req_.uuid, kClientName, mq::SchoolClient, req_.version,
               [self = shared_from_this(), delay](const utils::Error& err, authResult ret,
                                                  mq::ClientInfo info) {
                 net::post(self->strand_, [self, delay, err, ret = std::move(ret),
                                           info = std::move(info)]() mutable {
                   if (self->done_ || self->cancelled()) return;
                   self->answered(err, std::move(ret), std::move(info), delay);
                 });
               });
  }

  // The load balancer's answer (on the strand).
  void answered(const utils::Error& err, authResult ret, mq::ClientInfo info, int delay) {
    if (err) {
      log::Warnf("get client id failed, err:{}, retry next time:{}",
                 utils::PrintableForLog(err.Text()), delay);
      metrics::CloudLinkError(2, "load balancer: " + err.Text());
      return retry(delay);
    }
    if (ret.ID == 0) {
      log::Warnf("client id is invaild from auth ret");
      return retry(delay);
    }
    // The broker password and every reply go over this link: never in the clear, whatever
    // the answer names (an empty broker is refused by the client's creation). A TLS URL
    // that names no usable broker (no host) is refused for what it is.
    if (mq::brokerURL b = mq::parseBrokerURL(ret.Broker); !ret.Broker.empty() && !b.tls) {
      log::Errorf("refuse broker without tls:{}, retry next time:{}",
                  utils::PrintableForLog(ret.Broker), delay);
      return retry(delay);
    } else if (!ret.Broker.empty() && b.invalid) {
      log::Errorf("refuse invalid broker url:{} ({}), retry next time:{}",
                  utils::PrintableForLog(ret.Broker), utils::PrintableForLog(b.invalid.Text()),
                  delay);
      metrics::CloudLinkError(2, "load balancer named an unusable broker: " + b.invalid.Text());
      return retry(delay);
    }
    clientSettings s{fmt::format("school__{}", ret.ID), ret.Broker, ret.ID, 2 /* the cloud */,
                     std::move(info)};
    create(s, delay);
  }

  // Creates the client (on the strand); hands it over in a handler of its own, so that a
  // Cancel in between still finds it.
  void create(const clientSettings& s, int delay) {
    bool made = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      std::shared_ptr<mq::Client> c;
      made = createClient(deps_, s, req_.uuid, req_.subscribes, req_.handler, req_.connectHandler,
                          c, delay);
      if (made) created_ = std::move(c);
    }
    if (!made) return retry(delay);
    net::post(strand_, [self = shared_from_this()] {
      std::shared_ptr<mq::Client> c;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        c = std::move(self->created_);
      }
      if (c) self->finish({}, std::move(c));  // otherwise Cancel took it, and finishes
    });
  }

  // Waits `delay` seconds, then makes the next attempt (on the strand).
  void retry(int delay) {
    if (deps_.onWait) deps_.onWait(delay);
    timer_.expires_after(deps_.second * delay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->attempt();
    });
  }

  void finish(const utils::Error& err, std::shared_ptr<mq::Client> c) {
    if (done_) return;
    done_ = true;
    auto onDone = std::move(onDone_);
    onDone_ = nullptr;
    if (onDone) onDone(err, std::move(c));
    work_ = net::any_io_executor();  // a context of the caller's may end its run now
  }

  const factoryDeps deps_;
  const factoryRequest req_;
  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;  // on the strand
  net::any_io_executor work_;
  ConnectDone onDone_;
  bool done_ = false;  // on the strand
  int attempts_ = 0;   // on the strand

  std::mutex mu_;
  bool cancelled_ = false;
  std::shared_ptr<mq::Client> created_;  // made, not handed over yet
};

std::shared_ptr<ConnectAttempt> startAttempts(const factoryDeps& deps, factoryRequest req,
                                              ConnectDone onDone) {
  versionCheck(req.version);
  auto a = std::make_shared<factoryAttempt>(deps, std::move(req), std::move(onDone));
  a->start();
  return a;
}

// Runs a factory's attempts on an I/O context of its own on this thread, until the outcome.
utils::Error runToEnd(factoryDeps deps, factoryRequest req, std::shared_ptr<mq::Client>& out) {
  net::io_context ctx(1);
  deps.executor = ctx.get_executor();
  utils::Error result;
  auto attempt = startAttempts(deps, std::move(req),
                               [&](const utils::Error& err, std::shared_ptr<mq::Client> c) {
                                 result = err;
                                 out = std::move(c);
                               });
  ctx.run();
  return result;
}

factoryRequest schoolRequest(const std::string& version, const std::string& uuid,
                             const std::vector<mq::TopicQos>& subscribes,
                             mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler) {
  return factoryRequest{
      false, {}, version, uuid, subscribes, std::move(handler), std::move(connectHandler)};
}

factoryRequest groupRequest(const std::string& broker, const std::string& version,
                            const std::string& uuid, const std::vector<mq::TopicQos>& subscribes,
                            mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler) {
  return factoryRequest{
      true, broker, version, uuid, subscribes, std::move(handler), std::move(connectHandler)};
}

}  // namespace

std::shared_ptr<ConnectAttempt> startSchoolClientWith(
    const factoryDeps& deps, const std::string& version, const std::string& uuid,
    const std::vector<mq::TopicQos>& subscribes, mq::MessageHandler handler,
    mq::ConnectStatusHandler connectHandler, ConnectDone onDone) {
  return startAttempts(
      deps, schoolRequest(version, uuid, subscribes, std::move(handler), std::move(connectHandler)),
      std::move(onDone));
}

std::shared_ptr<ConnectAttempt> startGroupSchoolClientWith(
    const factoryDeps& deps, const std::string& broker, const std::string& version,
    const std::string& uuid, const std::vector<mq::TopicQos>& subscribes,
    mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler, ConnectDone onDone) {
  return startAttempts(deps,
                       groupRequest(broker, version, uuid, subscribes, std::move(handler),
                                    std::move(connectHandler)),
                       std::move(onDone));
}

utils::Error newSchoolClientWith(const factoryDeps& deps, const std::string& version,
                                 const std::string& uuid,
                                 const std::vector<mq::TopicQos>& subscribes,
                                 mq::MessageHandler handler,
                                 mq::ConnectStatusHandler connectHandler,
                                 std::shared_ptr<mq::Client>& out) {
  return runToEnd(
      deps, schoolRequest(version, uuid, subscribes, std::move(handler), std::move(connectHandler)),
      out);
}

utils::Error newGroupSchoolClientWith(const factoryDeps& deps, const std::string& broker,
                                      const std::string& version, const std::string& uuid,
                                      const std::vector<mq::TopicQos>& subscribes,
                                      mq::MessageHandler handler,
                                      mq::ConnectStatusHandler connectHandler,
                                      std::shared_ptr<mq::Client>& out) {
  return runToEnd(deps,
                  groupRequest(broker, version, uuid, subscribes, std::move(handler),
                               std::move(connectHandler)),
                  out);
}

utils::Error NewSchoolClient(const std::string& version, const std::string& uuid,
                             const std::vector<mq::TopicQos>& subscribes,
                             mq::MessageHandler handler, mq::ConnectStatusHandler connectHandler,
                             std::shared_ptr<mq::Client>& out) {
  // The temporary dependencies live until the whole call returns, which covers all the retries
  // that refer to them.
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

std::shared_ptr<ConnectAttempt> StartSchoolClient(const std::string& version,
                                                  const std::string& uuid,
                                                  const std::vector<mq::TopicQos>& subscribes,
                                                  mq::MessageHandler handler,
                                                  mq::ConnectStatusHandler connectHandler,
                                                  ConnectDone onDone) {
  return startSchoolClientWith(defaultFactoryDeps(), version, uuid, subscribes, std::move(handler),
                               std::move(connectHandler), std::move(onDone));
}

std::shared_ptr<ConnectAttempt> StartGroupSchoolClient(
    const std::string& broker, const std::string& version, const std::string& uuid,
    const std::vector<mq::TopicQos>& subscribes, mq::MessageHandler handler,
    mq::ConnectStatusHandler connectHandler, ConnectDone onDone) {
  return startGroupSchoolClientWith(defaultFactoryDeps(), broker, version, uuid, subscribes,
                                    std::move(handler), std::move(connectHandler),
                                    std::move(onDone));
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
  // Queued, not awaited: the acknowledgement (or the failure) is logged when it comes.
  client->SendRetainMessageAsync(output, body, [](const utils::Error& err) {
    if (err) log::Warnf("send request failed, err:{}", err.Text());
  });
  return 0;
}

namespace {

// What both reply senders check before sending: a client, and a body that packs into `data`.
utils::Error packReply(mq::Client* client, const msg::Pack* body, std::string& data) {
  // The client is checked before the body, so when both are missing the caller gets the client
  // error.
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
  // On this path `onDone` runs on the caller's thread before the function returns, so the caller
  // must not hold a lock that the callback takes.
  if (utils::Error err = packReply(client, body, data)) {
    if (onDone) onDone(err);
    return;
  }
  client->SendResponseMessageAsync(peer, code, answerID, data, std::move(onDone));
}

namespace {

// The token metrics of a finished token request.
void tokenMetrics(int8_t peer, uint32_t answerID, const utils::Error& err, const mq::ResMsg& out) {
  if (answerID != msg::IDSchoolToken) return;
  const bool ok = !err && out.Code == msg::ReturnSuccess;
  metrics::TokenRefresh(peer, ok);
  if (!ok) {
    metrics::CloudLinkError(peer, err ? "token request failed: " + err.Text()
                                      : fmt::format("token request refused, result code {}",
                                                    static_cast<int>(out.Code)));
  }
}

}  // namespace

utils::Error SendSyncRequest(mq::Client* client, const std::string& topic, const msg::Pack* body,
                             uint32_t answerID, mq::ResMsg& out) {
  std::string data;
  if (utils::Error err = packReply(client, body, data)) return err;
  utils::U32 expect;
  if (answerID != 0) expect = utils::SomeU32(answerID);
  utils::Error err = client->SendSyncRequestMessage(topic, 1, data, expect, out);
  tokenMetrics(client->GetConfig().Peer, answerID, err, out);
  return err;
}

void SendRequestAsync(mq::Client* client, const std::string& topic, const msg::Pack* body,
                      uint32_t answerID, RequestDone onDone) {
  SendRequestAsync(utils::IO().get_executor(), client, topic, body, answerID, std::move(onDone));
}

void SendRequestAsync(boost::asio::any_io_executor ex, mq::Client* client, const std::string& topic,
                      const msg::Pack* body, uint32_t answerID, RequestDone onDone) {
  std::string data;
  if (utils::Error err = packReply(client, body, data)) {
    net::post(ex, [onDone = std::move(onDone), err] {
      if (onDone) onDone(err, mq::ResMsg{});
    });
    return;
  }
  utils::U32 expect;
  if (answerID != 0) expect = utils::SomeU32(answerID);
  client->SendCorrelatedRequestAsync(
      topic, 1, data, expect, ex,
      [peer = client->GetConfig().Peer, answerID, onDone = std::move(onDone)](
          const utils::Error& err, mq::ResMsg out) {
        tokenMetrics(peer, answerID, err, out);
        if (onDone) onDone(err, std::move(out));
      });
}

}  // namespace mqlib::protocol
