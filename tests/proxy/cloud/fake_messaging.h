#pragma once
// Stands in for the messaging (MQTT) client of the cloud link: a client that records what
// is sent and answers correlated requests from a script, and the protocol factories that
// hand such clients out. Reports to the test's Recorder.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mq/client.h"
#include "lib/protocol/school_client.h"
#include "proxy/cloud/cloud.h"
#include "tests/proxy/cloud/recorder.h"

namespace cloudtest {

namespace mq = mqlib::mq;
using mqlib::utils::Error;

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

}  // namespace cloudtest
