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
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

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
      ++waitingCalls;
    }
    return RecordRetain(topic, body);
  }
  void SendRetainMessageAsync(const std::string& topic, std::string_view body,
                              std::function<void(const Error&)> onDone) override {
    Error err = RecordRetain(topic, body);
    if (onDone) onDone(err);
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
      ++waitingCalls;
    }
    return RecordDisconnect();
  }
  void DisconnectAsync(boost::asio::any_io_executor ex,
                       std::function<void(const Error&)> onDone) override {
    Error err = RecordDisconnect();
    boost::asio::post(ex, [err, onDone = std::move(onDone)] {
      if (onDone) onDone(err);
    });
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
  // Calls of the forms that wait for the broker (Disconnect, SendRetainMessage) rather than
  // their asynchronous ones.
  int waitingCalls = 0;
  Error sendErr;
  uint32_t maxPacket = 0;  // the broker's Maximum Packet Size (0: none named); set before use
  bool holdAsync = false;
  std::vector<std::function<void(const Error&)>> held;

  mq::MessageHandler handler;
  mq::ConnectStatusHandler connectHandler;

 private:
  Error RecordRetain(const std::string& topic, std::string_view body) {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      retains.push_back({topic, 1, std::string(body), false, 0, false, id_});
    }
    rec_.cv.notify_all();
    return {};
  }
  Error RecordDisconnect() {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      ++disconnects;
      if (disconnects == 1) responsesAtDisconnect = responses.size();
    }
    rec_.cv.notify_all();
    return {};
  }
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

// A factory's attempt, as the double runs it: cancelled by the cloud client.
class FakeAttempt : public mqlib::protocol::ConnectAttempt {
 public:
  explicit FakeAttempt(Recorder& rec) : rec_(rec) {}
  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      cancelled = true;
    }
    rec_.cv.notify_all();
  }
  bool cancelled = false;  // guarded by the recorder's mutex

 private:
  Recorder& rec_;
};

// The protocol double: factories that hand out FakeMQClients (IDs 1, 2, ...), each run on
// a thread of its own as the library's attempts run in the background; correlated
// requests answered from the script on a thread each (the library's sender packs the
// body and calls the fake messaging client). Outcomes are reported from those threads.
class FakeProtocol {
 public:
  explicit FakeProtocol(Recorder& rec) : rec_(rec), script(rec) {}
  ~FakeProtocol() { JoinThreads(); }

  // Waits for every attempt and request thread (their gates must have been opened).
  void JoinThreads() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard<std::mutex> lock(threadsMu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

  proxy::cloud::Protocol Make() {
    proxy::cloud::Protocol p;
    p.StartSchoolClient = [this](const std::string& version, const std::string& uuid,
                                 const std::vector<mq::TopicQos>& subs, mq::MessageHandler h,
                                 mq::ConnectStatusHandler ch, mqlib::protocol::ConnectDone done) {
      return Start(false, "", version, uuid, subs, std::move(h), std::move(ch), std::move(done));
    };
    p.StartGroupSchoolClient = [this](const std::string& broker, const std::string& version,
                                      const std::string& uuid,
                                      const std::vector<mq::TopicQos>& subs, mq::MessageHandler h,
                                      mq::ConnectStatusHandler ch,
                                      mqlib::protocol::ConnectDone done) {
      return Start(true, broker, version, uuid, subs, std::move(h), std::move(ch), std::move(done));
    };
    p.SendRequestAsync = [this](mq::Client* client, const std::string& topic,
                                const mqlib::msg::Pack* body, uint32_t answerID,
                                mqlib::protocol::RequestDone done) {
      std::string data;
      if (body) (void)body->PackMessage(data);
      auto keep = client ? client->weak_from_this().lock() : nullptr;
      Spawn([keep, topic, data, answerID, done = std::move(done)] {
        struct rawBody : mqlib::msg::Pack {
          std::string d;
          Error PackMessage(std::string& out) const override {
            out = d;
            return {};
          }
          Error UnPackMessage(std::string_view) override { return {}; }
        } b;
        b.d = data;
        mq::ResMsg out;
        Error err = mqlib::protocol::SendSyncRequest(keep.get(), topic, &b, answerID, out);
        done(err, std::move(out));
      });
    };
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

  // One attempt: waits while holdConnect is set (a load balancer that does not answer,
  // retried by the library) unless cancelled, then makes a client with New; a client made
  // after the cancel is disconnected and not handed over.
  std::shared_ptr<mqlib::protocol::ConnectAttempt> Start(
      bool group, const std::string& broker, const std::string& version, const std::string& uuid,
      const std::vector<mq::TopicQos>& subs, mq::MessageHandler h, mq::ConnectStatusHandler ch,
      mqlib::protocol::ConnectDone done) {
    auto a = std::make_shared<FakeAttempt>(rec_);
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      ++attempts;
    }
    rec_.cv.notify_all();
    Spawn([this, a, group, broker, version, uuid, subs, h, ch, done] {
      {
        std::unique_lock<std::mutex> lock(rec_.mu);
        rec_.cv.wait(lock, [&] { return !holdConnect || a->cancelled; });
        if (a->cancelled) {
          lock.unlock();
          done(Error("connection attempt cancelled"), nullptr);
          return;
        }
      }
      std::shared_ptr<mq::Client> out;
      Error err = New(group, broker, version, uuid, subs, h, ch, out);
      bool cancelled;
      {
        std::lock_guard<std::mutex> lock(rec_.mu);
        cancelled = a->cancelled;
      }
      if (cancelled) {
        if (out) out->Disconnect();
        out.reset();
        if (!err) err = Error("connection attempt cancelled");
      }
      done(err, std::move(out));
    });
    return a;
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
  // Attempts wait while it is set (guarded by the recorder's mutex; notify after a change).
  bool holdConnect = false;
  int attempts = 0;  // attempts started
  // Guarded by the recorder's mutex.
  std::vector<FactoryCall> calls;
  Error failWith;
  int64_t lbClientID = 7;
  std::optional<std::vector<std::string>> hostIP = std::vector<std::string>{"10.0.0.5", "fe80::1"};
  std::optional<std::vector<std::string>> hostMac = std::vector<std::string>{"aa:bb:cc:dd:ee:ff"};

 private:
  void Spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(threadsMu_);
    threads_.emplace_back(std::move(fn));
  }

  Recorder& rec_;
  uint32_t nextID_ = 0;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;

 public:
  Script script;
};

}  // namespace cloudtest
