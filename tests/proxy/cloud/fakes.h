#pragma once
// Doubles for the cloud link tests: a messaging client that records what is sent and
// answers correlated requests from a script, a factory that hands such clients out, a
// local link that records what it is told. Every double reports to one Recorder, on which a test
// waits (with a bound) for a condition to hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/mq/client.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school_client.h"
#include "lib/utils/log.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/cloud.h"
#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/service.h"
#include "proxy/manager/manager.h"
#include "tests/testutil/log_capture.h"

namespace proxy::cloud {

// The internals of a cloud client, for the tests only (a friend of client).
struct clientTestAccess {
  static stateMachineInfo& sm(client& c) { return c.stateMachine; }
  static mqlib::utils::Chan<innerMsg>& inner(client& c) { return c.innerMsgChan; }
  static std::shared_mutex& rw(client& c) { return c.rwMutex; }
  static std::unique_ptr<mqlib::utils::Timer>& tokenTimer(client& c) { return c.getTokenTimer; }
};

}  // namespace proxy::cloud

namespace cloudtest {

using proxy::cloud::clientTestAccess;
namespace mq = mqlib::mq;
namespace log = mqlib::log;
using mqlib::utils::Error;
using mqlib::ws_msg::CloudState;
using mqlib::ws_msg::PeerType;
using testutil::LogCapture;

// Bound of every wait in these tests; far above what any step needs.
inline constexpr auto kWait = std::chrono::seconds(10);

// Where every double reports; tests wait on it.
class Recorder {
 public:
  std::mutex mu;
  std::condition_variable cv;

  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  // Waits until pred() (evaluated under mu) holds; false after kWait. Conditions on
  // values that are not reported here (atomics of the code under test) are re-checked
  // every few milliseconds.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::steady_clock::duration limit = kWait) {
    std::unique_lock<std::mutex> lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until pred() holds, evaluated without mu: for conditions on the code under test,
  // which may log (and so take mu) while holding its own locks.
  bool WaitUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
};

// ---- messaging client ----

struct Publish {
  std::string topic;
  uint8_t qos = 0;
  std::string body;
  bool sync = false;
  uint32_t expect = 0;
  bool expectValid = false;
  uint32_t clientID = 0;
};

// One scripted answer to a correlated request.
struct Answer {
  Error err;
  uint8_t code = 0;
  std::string body;
  // When set, the answer is given only once the gate is opened (Script::Open).
  std::string gate;
};

// The answers to correlated requests, shared by every messaging client of a test (a
// reconnection makes a new one). Keyed by the request's message ID (last topic level).
class Script {
 public:
  explicit Script(Recorder& rec) : rec_(rec) {}

  void Push(uint32_t msgID, Answer a) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    queued_[msgID].push_back(std::move(a));
  }
  // The answer when nothing is queued for the ID.
  void SetDefault(uint32_t msgID, Answer a) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    defaults_[msgID] = std::move(a);
  }
  void Open(const std::string& gate) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    open_.push_back(gate);
    rec_.cv.notify_all();
  }
  // Waits for the answer to a request with `msgID`.
  Answer Next(uint32_t msgID) {
    std::unique_lock<std::mutex> lock(rec_.mu);
    Answer a;
    auto& q = queued_[msgID];
    if (!q.empty()) {
      a = std::move(q.front());
      q.pop_front();
    } else if (defaults_.count(msgID)) {
      a = defaults_[msgID];
    } else {
      a.err = Error("wait response payload time out");
    }
    if (!a.gate.empty()) {
      rec_.cv.wait(lock,
                   [&] { return std::find(open_.begin(), open_.end(), a.gate) != open_.end(); });
    }
    return a;
  }

 private:
  Recorder& rec_;
  std::map<uint32_t, std::deque<Answer>> queued_;
  std::map<uint32_t, Answer> defaults_;
  std::vector<std::string> open_;
};

inline uint32_t LastLevel(const std::string& topic) {
  auto p = topic.rfind('/');
  return static_cast<uint32_t>(std::stoul(topic.substr(p + 1)));
}

class FakeMQClient : public mq::Client {
 public:
  FakeMQClient(Recorder& rec, Script& script, uint32_t id, int64_t lbID)
      : rec_(rec), script_(script), id_(id), lbID_(lbID) {}

  Error SendSyncRequestMessage(const std::string& topic, uint8_t qos, std::string_view body,
                               mqlib::utils::U32 expect, mq::ResMsg& out) override {
    Record({topic, qos, std::string(body), true, expect.Value, expect.Valid, id_});
    Answer a = script_.Next(LastLevel(topic));
    if (a.err) return a.err;
    out.ID = expect.Valid ? expect.Value : 0;
    out.Code = a.code;
    out.Msg = a.body;
    return {};
  }
  Error SendRequestMessage(const std::string& topic, uint8_t qos, std::string_view body) override {
    Record({topic, qos, std::string(body), false, 0, false, id_});
    std::lock_guard<std::mutex> lock(rec_.mu);
    return sendErr;
  }
  Error SendResponseMessage(const std::optional<mq::PeerInfo>& peer, uint8_t code, uint32_t msgID,
                            std::string_view body) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      responses.push_back({peer, code, msgID, std::string(body)});
    }
    rec_.cv.notify_all();
    return {};
  }
  Error SendRetainMessage(const std::string& topic, std::string_view body) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      retains.push_back({topic, 1, std::string(body), false, 0, false, id_});
    }
    rec_.cv.notify_all();
    return {};
  }
  // With holdAsync set, an asynchronous response is recorded but its outcome is reported
  // only by ReleaseAsync (a broker that has not acknowledged yet).
  void SendResponseMessageAsync(const std::optional<mq::PeerInfo>& peer, uint8_t code,
                                uint32_t msgID, std::string_view body,
                                std::function<void(const Error&)> onDone) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      if (holdAsync) {
        responses.push_back({peer, code, msgID, std::string(body)});
        held.push_back(std::move(onDone));
        rec_.cv.notify_all();
        return;
      }
    }
    mq::Client::SendResponseMessageAsync(peer, code, msgID, body, std::move(onDone));
  }
  // Reports success for every held response; later ones are no longer held.
  void ReleaseAsync() {
    std::vector<std::function<void(const Error&)>> done;
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      holdAsync = false;
      done.swap(held);
    }
    for (auto& f : done) {
      if (f) f(Error());
    }
  }
  Error Disconnect() override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      ++disconnects;
      if (disconnects == 1) responsesAtDisconnect = responses.size();
    }
    rec_.cv.notify_all();
    return {};
  }
  uint32_t MaxPacketSize() const override { return maxPacket ? maxPacket : mq::kMQTTMaxPacket; }
  uint32_t GetClientID() const override { return id_; }
  int64_t GetLoadBalanceClientID() const override { return lbID_; }
  const mq::Config& GetConfig() const override { return cfg_; }
  // Set before the client is used.
  mq::Config& MutableConfig() { return cfg_; }

  // The library's connection-state report and message delivery.
  void Fire(mq::ConnectState cs) { connectHandler(this, cs); }
  void Deliver(const std::string& clientType, uint32_t msgID, const std::string& body,
               std::optional<mq::PeerInfo> peer = std::nullopt) {
    const mqlib::topic::Value v{clientType, "i", "u1", msgID};
    handler(this, v, body, peer);
  }

  struct Response {
    std::optional<mq::PeerInfo> peer;
    uint8_t code;
    uint32_t id;
    std::string body;
  };

  // Guarded by the recorder's mutex.
  std::vector<Publish> publishes;
  std::vector<Response> responses;
  std::vector<Publish> retains;
  int disconnects = 0;
  size_t responsesAtDisconnect = 0;  // responses recorded before the first Disconnect
  Error sendErr;
  uint32_t maxPacket = 0;  // the broker's Maximum Packet Size (0: none named); set before use
  bool holdAsync = false;
  std::vector<std::function<void(const Error&)>> held;

  mq::MessageHandler handler;
  mq::ConnectStatusHandler connectHandler;

 private:
  void Record(Publish p) {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      publishes.push_back(std::move(p));
    }
    rec_.cv.notify_all();
  }

 private:
  Recorder& rec_;
  Script& script_;
  const uint32_t id_;
  const int64_t lbID_;
  mq::Config cfg_;
};

// What a factory call was given.
struct FactoryCall {
  bool group = false;
  std::string broker;
  std::string version;
  std::string uuid;
  std::vector<mq::TopicQos> subs;
  std::shared_ptr<FakeMQClient> made;
};

// The protocol double: factories that hand out FakeMQClients (IDs 1, 2, ...); the
// senders are the library's own.
class FakeProtocol {
 public:
  explicit FakeProtocol(Recorder& rec) : rec_(rec), script(rec) {}

  proxy::cloud::Protocol Make() {
    proxy::cloud::Protocol p;
    p.NewSchoolClient = [this](const std::string& version, const std::string& uuid,
                               const std::vector<mq::TopicQos>& subs, mq::MessageHandler h,
                               mq::ConnectStatusHandler ch, std::shared_ptr<mq::Client>& out) {
      return New(false, "", version, uuid, subs, std::move(h), std::move(ch), out);
    };
    p.NewGroupSchoolClient = [this](const std::string& broker, const std::string& version,
                                    const std::string& uuid, const std::vector<mq::TopicQos>& subs,
                                    mq::MessageHandler h, mq::ConnectStatusHandler ch,
                                    std::shared_ptr<mq::Client>& out) {
      return New(true, broker, version, uuid, subs, std::move(h), std::move(ch), out);
    };
    // The library's senders: they pack the body and call the (fake) messaging client.
    p.SendSyncRequest = mqlib::protocol::SendSyncRequest;
    p.GetHostIP = [this] {
      std::lock_guard<std::mutex> lock(rec_.mu);
      return hostIP;
    };
    p.GetHostMac = [this] {
      std::lock_guard<std::mutex> lock(rec_.mu);
      return hostMac;
    };
    return p;
  }

  Error New(bool group, const std::string& broker, const std::string& version,
            const std::string& uuid, const std::vector<mq::TopicQos>& subs, mq::MessageHandler h,
            mq::ConnectStatusHandler ch, std::shared_ptr<mq::Client>& out) {
    std::shared_ptr<FakeMQClient> c;
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      if (!failWith.Text().empty()) return failWith;
      c = std::make_shared<FakeMQClient>(rec_, script, ++nextID_, group ? 0 : lbClientID);
      c->handler = std::move(h);
      c->connectHandler = std::move(ch);
      calls.push_back({group, broker, version, uuid, subs, c});
    }
    rec_.cv.notify_all();
    if (beforeReturn) beforeReturn(*c);
    out = c;
    return {};
  }

  // Waits for the n-th factory call (1-based) and returns its client.
  std::shared_ptr<FakeMQClient> WaitCall(size_t n) {
    if (!rec_.WaitFor([&] { return calls.size() >= n; })) return nullptr;
    std::lock_guard<std::mutex> lock(rec_.mu);
    return calls[n - 1].made;
  }
  FactoryCall Call(size_t n) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    return calls.at(n - 1);
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    return calls.size();
  }

  // What the new messaging client does on its own tasks before the factory returns (the
  // real one connects in the background). Set before Start.
  std::function<void(FakeMQClient&)> beforeReturn;
  // Guarded by the recorder's mutex.
  std::vector<FactoryCall> calls;
  Error failWith;
  int64_t lbClientID = 7;
  std::optional<std::vector<std::string>> hostIP = std::vector<std::string>{"10.0.0.5", "fe80::1"};
  std::optional<std::vector<std::string>> hostMac = std::vector<std::string>{"aa:bb:cc:dd:ee:ff"};

 private:
  Recorder& rec_;
  uint32_t nextID_ = 0;

 public:
  Script script;
};

// ---- local link ----

struct CloudInfoCall {
  PeerType peer;
  std::string token;
  CloudState state;
  bool operator==(const CloudInfoCall& o) const {
    return peer == o.peer && token == o.token && state == o.state;
  }
};

inline std::ostream& operator<<(std::ostream& os, const CloudInfoCall& c) {
  return os << "{peer " << int(c.peer) << ", token '" << c.token << "', state " << int(c.state)
            << "}";
}

struct RequestCall {
  std::string data;
  uint32_t id;
  PeerType peer;
};

class FakeWebsocket : public proxy::manager::IWebsocket {
 public:
  explicit FakeWebsocket(Recorder& rec) : rec_(rec) {}
  void Run() override {}
  std::string Name() const override { return "fake-websocket"; }
  void CloudDisconnected(PeerType peer) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      disconnected.push_back(peer);
    }
    rec_.cv.notify_all();
  }
  void RecvMsgFromCloud(const mqlib::ws_msg::Pack& m) override {
    std::string json;
    if (auto err = m.PackMessage(json)) json = "pack error: " + err.Text();
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      fromCloud.push_back(std::move(json));
    }
    rec_.cv.notify_all();
  }
  proxy::utils::RetCode RequestMsgFromCloud(const std::string& data, uint32_t id,
                                            PeerType peer) override {
    {
      // A local server that stops reading: the call waits, as the real one does when its
      // queue is full.
      std::unique_lock<std::mutex> lock(rec_.mu);
      ++requestsStarted;
      rec_.cv.notify_all();
      rec_.cv.wait(lock, [&] { return !stalled; });
      requests.push_back({data, id, peer});
    }
    rec_.cv.notify_all();
    return proxy::utils::ReturnOk;
  }
  void UpdateCloudInfo(PeerType peer, const std::string& token, CloudState state) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      infos.push_back({peer, token, state});
    }
    rec_.cv.notify_all();
  }

  std::vector<CloudInfoCall> Infos(std::optional<PeerType> peer = std::nullopt) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    std::vector<CloudInfoCall> out;
    for (auto& i : infos) {
      if (!peer || i.peer == *peer) out.push_back(i);
    }
    return out;
  }

  // Guarded by the recorder's mutex.
  std::vector<CloudInfoCall> infos;
  std::vector<PeerType> disconnected;
  std::vector<RequestCall> requests;
  size_t requestsStarted = 0;
  bool stalled = false;
  std::vector<std::string> fromCloud;  // RecvMsgFromCloud: each message as encoded

 private:
  Recorder& rec_;
};

// A tunnel that counts its stop requests.
class FakeTunnel : public proxy::cloud::mqWSClient {
 public:
  using mqWSClient::mqWSClient;
  void stopNow() override { ++stops; }
  std::atomic<int> stops{0};
};

// ---- the whole setting ----

// Short waits: tests never depend on them being exact, only on their order.
inline proxy::cloud::Timing FastTiming() {
  proxy::cloud::Timing t;
  t.tokenFlushPeriod = std::chrono::hours(1);  // no tick unless a test asks for one
  t.tokenRequestDelay = std::chrono::milliseconds(20);
  t.reconnectDelay = std::chrono::milliseconds(20);
  t.joinRetry = std::chrono::milliseconds(30);
  return t;
}

class CloudTest : public ::testing::Test {
 protected:
  Recorder rec;
  LogCapture logs{log::Level::Debug};
  FakeProtocol proto{rec};
  std::shared_ptr<FakeWebsocket> ws = std::make_shared<FakeWebsocket>(rec);
  proxy::cloud::Timing timing = FastTiming();
  proxy::cloud::schoolMsgMap handlers;
  std::shared_ptr<proxy::cloud::service> svc;

  void SetUp() override {
    proxy::manager::ResetServices();
    proxy::manager::RegisterSrvWebsocket(ws);
    proxy::manager::SetUUID("");
    proxy::manager::SetSchoolVersion("");
    // The answers of a cooperative peer unless a test says otherwise.
    proto.script.SetDefault(mqlib::msg::IDJoinRequest,
                            {{}, 0, R"({"token":"tok-join","expire":7200})", ""});
    proto.script.SetDefault(mqlib::msg::IDTokenRequest,
                            {{}, 0, R"({"token":"tok-fresh","expire":7200})", ""});
  }

  void TearDown() override {
    if (svc) {
      proxy::cloud::gService.reset();
      std::weak_ptr<proxy::cloud::service> gone = svc;
      svc.reset();  // stops the clients and waits for every task
      EXPECT_TRUE(gone.expired()) << "a task still holds the service";
    }
    proxy::manager::ResetServices();
    proxy::manager::SetUUID("");
    proxy::manager::SetSchoolVersion("");
  }

  // Builds the service (after a test has adjusted timing or handlers).
  void Start() {
    proxy::cloud::service::Deps deps;
    deps.proto = proto.Make();
    deps.timing = timing;
    deps.cloudHost = [] { return std::string("cloud.example.net"); };
    deps.handlers = &handlers;
    svc = std::make_shared<proxy::cloud::service>("1.3.6", std::move(deps));
    proxy::cloud::gService = svc;
  }

  // Waits until `c` uses messaging client `mq` (its ID is stored).
  bool WaitOwns(const std::shared_ptr<proxy::cloud::client>& c,
                const std::shared_ptr<FakeMQClient>& mq) {
    return rec.WaitUntil([&] { return c->id.load() == mq->GetClientID(); });
  }

  bool WaitInfos(size_t n, std::optional<PeerType> peer = std::nullopt) {
    return rec.WaitFor([&] {
      size_t k = 0;
      for (auto& i : ws->infos) k += (!peer || i.peer == *peer) ? 1 : 0;
      return k >= n;
    });
  }

  // Publishes of `mq` on topics ending in "/<msgID>".
  size_t PublishCount(const std::shared_ptr<FakeMQClient>& mq, uint32_t msgID) {
    std::lock_guard<std::mutex> lock(rec.mu);
    return CountLocked(mq, msgID);
  }
  size_t CountLocked(const std::shared_ptr<FakeMQClient>& mq, uint32_t msgID) {
    return std::count_if(mq->publishes.begin(), mq->publishes.end(),
                         [&](const Publish& p) { return LastLevel(p.topic) == msgID; });
  }
  bool WaitPublishes(const std::shared_ptr<FakeMQClient>& mq, uint32_t msgID, size_t n) {
    return rec.WaitFor([&] { return CountLocked(mq, msgID) >= n; });
  }
  std::vector<Publish> Publishes(const std::shared_ptr<FakeMQClient>& mq, uint32_t msgID) {
    std::lock_guard<std::mutex> lock(rec.mu);
    std::vector<Publish> out;
    for (auto& p : mq->publishes) {
      if (LastLevel(p.topic) == msgID) out.push_back(p);
    }
    return out;
  }

  struct Linked {
    std::shared_ptr<proxy::cloud::client> c;
    std::shared_ptr<FakeMQClient> mq;
  };

  // A cloud client for an identity report, whose messaging client has just reported the
  // connection (the join follows on the client's own task); empty on failure.
  Linked ConnectCloud(const std::string& uuid = "u1", const std::string& version = "2.10.2") {
    const size_t before = proto.CallCount();
    svc->SchoolInfoChanged(uuid, version);
    auto mq = proto.WaitCall(before + 1);
    auto c = svc->getClientByPeer(mqlib::ws_msg::PeerCloud);
    EXPECT_TRUE(c);
    EXPECT_TRUE(mq);
    if (!c || !mq || !WaitOwns(c, mq)) {
      ADD_FAILURE() << "no connected cloud client";
      return {};
    }
    mq->Fire(mq::Connecting);
    mq->Fire(mq::ConnectSuccess);
    return {c, mq};
  }

  // A cloud client taken through the usual course up to Online with the join's token.
  Linked BringCloudOnline(const std::string& uuid = "u1", const std::string& version = "2.10.2") {
    const size_t infosBefore = ws->Infos().size();
    auto [c, mq] = ConnectCloud(uuid, version);
    if (!c) return {};
    // Online once the local server has been told so.
    EXPECT_TRUE(rec.WaitFor([&] {
      for (size_t i = infosBefore; i < ws->infos.size(); ++i) {
        if (ws->infos[i].peer == mqlib::ws_msg::PeerCloud &&
            ws->infos[i].state == mqlib::ws_msg::ConnectSuccess)
          return true;
      }
      return false;
    }));
    return {c, mq};
  }
};

}  // namespace cloudtest
