#pragma once
// The setting of the cloud link tests: a service built on the doubles (messaging client
// and protocol, local link, tunnel), a fast timing, and the steps most tests begin with.
// Every double reports to one Recorder, on which a test waits (with a bound) for a
// condition to hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "lib/protocol/msg/msg.h"
#include "lib/utils/log.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/relay.h"
#include "proxy/cloud/service.h"
#include "proxy/manager/manager.h"
#include "tests/proxy/cloud/fake_local_link.h"
#include "tests/proxy/cloud/fake_messaging.h"
#include "tests/proxy/cloud/fake_tunnel.h"
#include "tests/proxy/cloud/recorder.h"
#include "tests/testutil/log_capture.h"

namespace proxy::cloud {

// The internals of a cloud client, for the tests only (a friend of client).
struct clientTestAccess {
  static stateMachineInfo& sm(client& c) { return c.stateMachine; }
  static keptQueue<innerMsg>& inner(client& c) { return c.innerMsgChan; }
  static bool tokenPending(client& c) { return c.tokenPending_.load(); }
  static const clientStrand& strand(client& c) { return c.strand_; }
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

// Short waits: tests never depend on them being exact, only on their order.
// The product's handler table: every handler with the product's settings.
inline proxy::cloud::schoolMsgMap ProductHandlers() {
  return proxy::cloud::makeSchoolMsgMap(proxy::cloud::relayConfig{}, proxy::cloud::mqWSConfig{});
}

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
  // The context the service's clients run on, run by a thread of the test (the doubles
  // answer from threads of their own, so the waits below are on conditions).
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(io)};
  std::thread ioThread;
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
      svc.reset();  // stops the clients and waits for them to end
      EXPECT_TRUE(gone.expired()) << "a task still holds the service";
    }
    proto.JoinThreads();
    StopIO();
    proxy::manager::ResetServices();
    proxy::manager::SetUUID("");
    proxy::manager::SetSchoolVersion("");
  }

  void StartIO() {
    if (!ioThread.joinable()) ioThread = std::thread([this] { io.run(); });
  }
  void StopIO() {
    work.reset();
    io.stop();  // timers of clients still held somewhere would keep it running
    if (ioThread.joinable()) ioThread.join();
    io.restart();
    work.emplace(boost::asio::make_work_guard(io));
  }

  // Builds the service (after a test has adjusted timing or handlers).
  void Start() {
    StartIO();
    proxy::cloud::service::Deps deps;
    deps.proto = proto.Make();
    deps.timing = timing;
    deps.cloudHost = [] { return std::string("cloud.example.net"); };
    deps.handlers = handlers;
    deps.io = &io;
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

  // A handler stuck on `c`'s strand (a strand that does not turn), until Release or the
  // hold's end.
  struct StrandHold {
    std::promise<void> release;
    bool released = false;
    void Release() {
      if (!released) release.set_value();
      released = true;
    }
    ~StrandHold() { Release(); }
  };
  // Returns once the strand is held.
  std::unique_ptr<StrandHold> HoldStrand(proxy::cloud::client& c) {
    auto hold = std::make_unique<StrandHold>();
    auto gate = hold->release.get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    boost::asio::post(clientTestAccess::strand(c), [gate, started] {
      started->set_value();
      gate.wait();
    });
    EXPECT_EQ(running.wait_for(kWait), std::future_status::ready) << "the strand was not held";
    return hold;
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

  // A group client for the group server at `ip` whose messaging client has reported the
  // connection, once it says so itself; empty on failure.
  Linked ConnectGroup(const std::string& ip = "10.1.1.1") {
    const size_t before = proto.CallCount();
    svc->UpdateGroupServerInfo(ip);
    auto mq = proto.WaitCall(before + 1);
    auto c = svc->getClientByPeer(mqlib::ws_msg::PeerGroup);
    if (!c || !mq || !WaitOwns(c, mq)) {
      ADD_FAILURE() << "no group client";
      return {};
    }
    mq->Fire(mq::Connecting);
    mq->Fire(mq::ConnectSuccess);
    if (!rec.WaitUntil(
            [&] { return c->getCloudConnectState() == mqlib::ws_msg::ConnectSuccess; })) {
      ADD_FAILURE() << "the group client did not connect";
      return {};
    }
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
