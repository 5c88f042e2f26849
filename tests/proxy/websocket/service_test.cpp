#include "proxy/websocket/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/task.h"
#include "proxy/configure/config.h"
#include "proxy/manager/manager.h"
#include "proxy/websocket/config_cache.h"
#include "test_support.h"
#include "tests/testutil/local_server.h"

namespace testws {
namespace {

namespace ws_msg = mqlib::ws_msg;
namespace pw = proxy::websocket;
using proxy::manager::CloudInfo;
using Level = mqlib::log::Level;

// The cloud is registered in SetUp, before any service exists, but the service is started by each
// test. This lets a test first set cloud states, change the options or close the server's port.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::configure::Global().CloudServer.Host = "cloud.test";
    cloud = std::make_shared<FakeCloud>();
    proxy::manager::RegisterSrvCloud(cloud);
  }
  // The gate is closed while the service still runs, and the service is stopped before its
  // references go. gService holds the same pointer as svc, so resetting svc alone would carry the
  // old service into the next test.
  void TearDown() override {
    if (cloud->forwardGate) cloud->forwardGate->Close();
    if (svc) svc->stop();
    svc.reset();
    pw::gService.reset();
    proxy::manager::ResetServices();
  }

  // Initialize returns only once the client is connected, so the server must be listening here or
  // this call blocks. The greeting is read after Run.
  void Start(pw::clientOptions o) {
    svc = pw::Initialize(o);
    svc->Run();
  }
  void Start() { Start(FastOptions(server.Port())); }

  // A timeout gives an empty string, so a missing message shows up as a failed comparison and not
  // as a null access.
  std::string Next(std::chrono::milliseconds limit = 10s) {
    auto m = server.NextMessage(limit);
    return m ? m->text : std::string();
  }
  // The next message that is not a server-information request.
  std::string NextNotRequest(std::chrono::milliseconds limit = 10s) {
    // A timeout also ends the loop, because the empty string differs from the request text. The
    // limit starts anew for each message skipped.
    for (;;) {
      std::string m = Next(limit);
      if (m != R"({"id":4})") return m;
    }
  }
  // Both peers are first reported as state 0 with an empty token, whatever states the fake cloud
  // holds; the real ones follow only after a server-information message. The order is fixed: id 1,
  // id 18, then the request with id 4.
  void ExpectGreeting() {
    EXPECT_EQ(Next(), R"({"id":1,"cloud_domain":"cloud.test","cloud_state":0,"token":""})");
    EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");
    EXPECT_EQ(Next(), R"({"id":4})");
  }

  // Declared first, so capture begins before the server and the service exist and ends after they
  // are destroyed.
  testutil::LogCapture logs{mqlib::log::Level::Debug};
  LocalServer server;
  std::shared_ptr<FakeCloud> cloud;
  std::shared_ptr<pw::service> svc;
};

TEST_F(ServiceTest, InitializeReturnsOnceConnectedAndRegisters) {
  server.StopListening();
  std::atomic<bool> done{false};
  mqlib::utils::Task init("test-init", [&] {
    svc = pw::Initialize(FastOptions(server.Port()));
    done = true;
  });
  ASSERT_TRUE(logs.WaitForPrefix("init websocket client failed, err:", 2));
  EXPECT_FALSE(done);
  server.Listen();
  init.Join();
  ASSERT_TRUE(svc);
  EXPECT_EQ(proxy::manager::GetSrvWebsocket(), svc);
  EXPECT_EQ(pw::gService, svc);
  ASSERT_TRUE(svc->getWSClient());
  EXPECT_TRUE(svc->getWSClient()->connected());
  svc->Run();
  EXPECT_TRUE(logs.Has(Level::Info, "[WebsocketService]run()"));
  ExpectGreeting();
}

TEST_F(ServiceTest, ServerInfoReportsEveryPeerInListOrderAndStopsRequests) {
  cloud->SetStates({CloudInfo{"", ws_msg::PeerCloud, ws_msg::ConnectSuccess, "tok-cloud"},
                    CloudInfo{"", ws_msg::PeerGroup, ws_msg::Reconnect, "tok-group"}});
  auto o = FastOptions(server.Port());
  // A short interval makes repeated requests likely to fall between the expected answers, which is
  // why those are read with NextNotRequest.
  o.serverInfoInterval = 40ms;
  Start(o);
  ExpectGreeting();
  server.Send(R"({"id":5,"uuid":"u-1","version":"1.2"})");
  EXPECT_EQ(cloud->NextCall(), "SchoolInfoChanged(u-1,1.2)");
  EXPECT_EQ(cloud->NextCall(), "GetCloudState()");
  EXPECT_EQ(NextNotRequest(),
            R"({"id":1,"cloud_domain":"cloud.test","cloud_state":2,"token":"tok-cloud"})");
  EXPECT_EQ(NextNotRequest(), R"({"id":18,"cloud_state":1,"token":"tok-group"})");
  EXPECT_TRUE(svc->getWSClient()->getServer);
  ASSERT_TRUE(logs.WaitFor("has get server info"));
  // Requests sent before the answer was handled may still be queued. Reading goes on until 200 ms
  // pass in silence, five request intervals, and only then does the final check begin.
  while (server.NextMessage(200ms)) {
  }
  EXPECT_FALSE(server.NextMessage(300ms)) << "requests went on after the answer";
  EXPECT_TRUE(logs.Has(Level::Debug, R"(recv msg info :{"id":5,"uuid":"u-1","version":"1.2"})"));
}

// With no peer to report, the answer does not count as received: getServer stays false and
// requests continue. The empty uuid and version are still passed on to the cloud.
TEST_F(ServiceTest, EmptyStateListKeepsAskingForServerInfo) {
  auto o = FastOptions(server.Port());
  o.serverInfoInterval = 40ms;
  Start(o);
  ExpectGreeting();
  server.Send(R"({"id":5,"uuid":"","version":""})");
  EXPECT_EQ(cloud->NextCall(), "SchoolInfoChanged(,)");
  EXPECT_EQ(cloud->NextCall(), "GetCloudState()");
  EXPECT_EQ(Next(), R"({"id":4})");
  EXPECT_EQ(Next(), R"({"id":4})");
  EXPECT_FALSE(svc->getWSClient()->getServer);
  EXPECT_EQ(logs.Count("has get server info"), 0u);
}

// The name becomes the test's suffix, so it must be unique and made of letters and digits. The
// call is the exact text the fake cloud records.
struct InboundCase {
  std::string name;
  std::string message;
  std::string call;
};

class InboundTest : public ServiceTest, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(InboundTest, ReachesTheCloudSide) {
  Start();
  ExpectGreeting();
  server.Send(GetParam().message);
  EXPECT_EQ(cloud->NextCall(), GetParam().call);
  EXPECT_EQ(logs.CountPrefix("process msg:"), 0u);
}

// Missing fields arrive as 0 or empty, and key case is ignored. Forward data is base64 and reaches
// the cloud decoded: "aGk=" becomes "hi", while null becomes empty. The id 4294967295 is the
// largest unsigned 32-bit value and must not turn negative.
INSTANTIATE_TEST_SUITE_P(
    Messages, InboundTest,
    ::testing::Values(
        InboundCase{"GetTokenGroup", R"({"id":10,"peer":1})", "GetNewToken(1)"},
        InboundCase{"GetTokenCloud", R"({"id":10,"peer":2})", "GetNewToken(2)"},
        InboundCase{"GetTokenNoPeer", R"({"id":10})", "GetNewToken(0)"},
        InboundCase{"GroupServerEmpty", R"({"id":15,"ip":""})", "UpdateGroupServerInfo()"},
        InboundCase{"GroupServerKeyCase", R"({"ID":15,"IP":"10.0.0.2"})",
                    "UpdateGroupServerInfo(10.0.0.2)"},
        InboundCase{"Forward", R"({"id":16,"cloud_id":7,"peer":2,"data":"aGk="})",
                    "ForwardMsgToCloud(7,hi,2)"},
        InboundCase{"ForwardOnlyID", R"({"id":16})", "ForwardMsgToCloud(0,,0)"},
        InboundCase{"ForwardIDZero", R"({"id":16,"cloud_id":0,"peer":1,"data":""})",
                    "ForwardMsgToCloud(0,,1)"},
        InboundCase{"ForwardLargeID", R"({"id":16,"cloud_id":4294967295,"peer":2,"data":null})",
                    "ForwardMsgToCloud(4294967295,,2)"}),
    [](const auto& info) { return info.param.name; });

struct BadInboundCase {
  std::string name;
  std::string message;
  std::string warningPrefix;
};

class BadInboundTest : public ServiceTest, public ::testing::WithParamInterface<BadInboundCase> {};

TEST_P(BadInboundTest, IsLoggedAndNothingReachesTheCloud) {
  Start();
  ExpectGreeting();
  const std::string& m = GetParam().message;
  server.Send(m);
  ASSERT_TRUE(logs.WaitFor(fmt::format("process msg:{} failed, ret:-1", m)));
  EXPECT_EQ(logs.CountPrefix(GetParam().warningPrefix), 1u);
  EXPECT_EQ(logs.Count(fmt::format("process ws msg:{} failed, ret:-1", m)), 1u);
  // The link is still up and the next message is handled.
  server.Send(R"({"id":10,"peer":2})");
  // NextCall gives the oldest unread call, so getting this one proves that the bad message caused
  // none.
  EXPECT_EQ(cloud->NextCall(), "GetNewToken(2)");
  EXPECT_EQ(server.Connections(), 1);
}

// Each case parses as JSON but has a field that cannot be converted: a wrong type, a peer of 300,
// a negative cloud_id, or data that is not base64.
INSTANTIATE_TEST_SUITE_P(
    Messages, BadInboundTest,
    ::testing::Values(
        BadInboundCase{"ServerInfo", R"({"id":5,"uuid":1})", "server info un pack failed, err:"},
        BadInboundCase{"GetToken", R"({"id":10,"peer":"x"})", "get token un pack failed, err:"},
        BadInboundCase{"GetTokenRange", R"({"id":10,"peer":300})",
                       "get token un pack failed, err:"},
        BadInboundCase{"GroupServer", R"({"id":15,"ip":5})",
                       "group server data un pack failed, err:"},
        BadInboundCase{"ForwardBase64", R"({"id":16,"cloud_id":1,"peer":2,"data":"%%"})",
                       "forward cloud msg unpack failed, err:"},
        BadInboundCase{"ForwardNegativeID", R"({"id":16,"cloud_id":-1})",
                       "forward cloud msg unpack failed, err:"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceTest, ForwardWarningShowsTheSourceMessage) {
  Start();
  ExpectGreeting();
  server.Send(R"({"id":16,"data":"%%"})");
  ASSERT_TRUE(logs.WaitForPrefix("process msg:"));
  bool found = false;
  for (auto& l : logs.Messages()) {
    if (l.rfind("forward cloud msg unpack failed, err:", 0) == 0) {
      found = true;
      EXPECT_TRUE(l.ends_with(R"(, src msg:{"id":16,"data":"%%"})")) << l;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ServiceTest, ForwardsGoToTheCloudInTheOrderTheyWereRead) {
  // The reader hands each forward over itself (the cloud side only queues the publish):
  // no task per message, and nothing overtakes.
  Start();
  ExpectGreeting();
  constexpr int n = 200;
  for (int i = 1; i <= n; ++i) {
    // Doubled braces are literal ones for fmt, so only the single pair takes the number. "YQ=="
    // decodes to the "a" expected below.
    server.Send(fmt::format(R"({{"id":16,"cloud_id":{},"peer":2,"data":"YQ=="}})", i));
  }
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(cloud->NextCall(), fmt::format("ForwardMsgToCloud({},a,2)", i));
  }
}

// The two peers use different messages. A state update for the cloud goes out as id 9, but for the
// group it is the same id 18 as its disconnect notice.
TEST_F(ServiceTest, OperationsForTheCloudSide) {
  Start();
  ExpectGreeting();
  svc->CloudDisconnected(ws_msg::PeerCloud);
  EXPECT_EQ(Next(), R"({"id":1,"cloud_domain":"cloud.test","cloud_state":0,"token":""})");
  svc->CloudDisconnected(ws_msg::PeerGroup);
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");
  svc->UpdateCloudInfo(ws_msg::PeerCloud, "t", ws_msg::ConnectSuccess);
  EXPECT_EQ(Next(), R"({"id":9,"token":"t","state":2})");
  svc->UpdateCloudInfo(ws_msg::PeerGroup, "g", ws_msg::Reconnect);
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":1,"token":"g"})");
  EXPECT_EQ(svc->RequestMsgFromCloud(R"({"a":1})", 33, ws_msg::PeerGroup), proxy::utils::ReturnOk);
  EXPECT_EQ(Next(), R"({"id":20,"peer":1,"cloud_id":33,"data":"eyJhIjoxfQ=="})");
  auto support = ws_msg::NewSupportState();
  support.State = ws_msg::SupportStopState;
  svc->RecvMsgFromCloud(support);
  EXPECT_EQ(Next(), R"({"id":14,"State":2})");
  svc->RecvMsgFromCloud(ws_msg::NewSetGroupServerIP());
  EXPECT_EQ(Next(), R"({"id":19,"ip":""})");
  auto list = ws_msg::NewCommonConfigList(ws_msg::IDProjectorList);
  list.Data = "p";
  svc->RecvMsgFromCloud(list);
  EXPECT_EQ(Next(), R"({"id":11,"data":"cA=="})");
  svc->RecvMsgFromCloud(ws_msg::NewCommonConfigList(ws_msg::IDEnvList));
  EXPECT_EQ(Next(), R"({"id":12,"data":""})");
  // Lists sent over a live link leave nothing behind to replay.
  EXPECT_EQ(pw::cfgCacheSize(), 0u);
}

TEST_F(ServiceTest, ListsSentWhileDownAreReplayedNewestFirstOnlyOnce) {
  Start();
  ExpectGreeting();
  // Listening stops before the drop; otherwise the client could reconnect at once and the sends
  // below would go through.
  server.StopListening();
  server.Drop();
  ASSERT_TRUE(logs.WaitForPrefix("init websocket client failed, err:"));
  auto v1 = ws_msg::NewCommonConfigList(ws_msg::IDProjectorList);
  v1.Data = "v1";
  auto v2 = v1;
  v2.Data = "v2";
  auto env = ws_msg::NewCommonConfigList(ws_msg::IDEnvList);
  env.Data = "env";
  svc->RecvMsgFromCloud(v1);
  svc->RecvMsgFromCloud(v2);
  svc->RecvMsgFromCloud(env);
  svc->RecvMsgFromCloud(ws_msg::NewSetGroupServerIP());
  EXPECT_EQ(svc->RequestMsgFromCloud("req", 5, ws_msg::PeerCloud), proxy::utils::ReturnOk);
  // One line for each of the five sends above. The request still returned ReturnOk, although its
  // message is lost.
  ASSERT_TRUE(logs.WaitFor("ws client is closed", 5));
  // v2 replaced v1 under id 11, and env has its own id 12. The other two messages are not lists
  // and are not kept.
  EXPECT_EQ(pw::cfgCacheSize(), 2u);
  server.Listen();
  // The first handshake is that of the original connection, not yet read; the second is the
  // reconnect.
  ASSERT_TRUE(server.NextHandshake());
  ASSERT_TRUE(server.NextHandshake());
  ExpectGreeting();
  std::vector<std::string> replayed = {Next(), Next()};
  // The order between different ids is not part of the contract, so both are sorted before
  // comparing. "djI=" is "v2" and "ZW52" is "env".
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(replayed,
            (std::vector<std::string>{R"({"id":11,"data":"djI="})", R"({"id":12,"data":"ZW52"})"}));
  // This fresh message serves as a marker: had the server address or the request been kept, it
  // would arrive first.
  svc->CloudDisconnected(ws_msg::PeerGroup);
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})") << "a dropped message came late";
  EXPECT_EQ(pw::cfgCacheSize(), 0u);
}

TEST(ServiceWithoutClient, LogsAndSendsNothing) {
  testutil::LogCapture logs{mqlib::log::Level::Debug};
  pw::service svc;
  svc.CloudDisconnected(ws_msg::PeerCloud);
  svc.UpdateCloudInfo(ws_msg::PeerCloud, "t", ws_msg::ConnectSuccess);
  svc.RecvMsgFromCloud(ws_msg::NewSupportState());
  // Having no client at all is an error to the caller, unlike a closed link, where the same call
  // returns ReturnOk.
  EXPECT_EQ(svc.RequestMsgFromCloud("x", 1, ws_msg::PeerCloud), proxy::utils::ReturnError);
  EXPECT_EQ(logs.Count("orvix server client is nil"), 4u);
}

TEST(ConfigCache, NewestPerIDWins) {
  // The pool is global, so it is set up anew for the size checks to start from zero.
  pw::cfgCachePoolInit();
  pw::addCfgCacheData(ws_msg::IDEnvList, "b", 20);
  pw::addCfgCacheData(ws_msg::IDEnvList, "a", 10);       // older: not stored
  pw::addCfgCacheData(ws_msg::IDSupportState, "s", 30);  // not a list: never cached
  EXPECT_EQ(pw::cfgCacheSize(), 1u);
  ws_msg::ID id = 0;
  pw::cfgCache entry;
  // Reading an entry does not remove it; deletion is a separate step, which takes the id and
  // optionally the version.
  ASSERT_TRUE(pw::getCfgCacheMsg(id, entry));
  EXPECT_EQ(id, ws_msg::IDEnvList);
  EXPECT_EQ(entry.data, "b");
  // The version check protects a newer list that was stored while an older one was being dealt
  // with: 10 does not match the stored 20.
  pw::deleteCacheMsg(ws_msg::IDEnvList, 10);  // another version: stays
  EXPECT_EQ(pw::cfgCacheSize(), 1u);
  pw::deleteCacheMsg(ws_msg::IDEnvList, 20);
  EXPECT_EQ(pw::cfgCacheSize(), 0u);
  EXPECT_FALSE(pw::getCfgCacheMsg(id, entry));
  pw::deleteCacheMsg(ws_msg::IDEnvList);  // nothing there: nothing happens
}

TEST(ConfigCache, AddEncodesTheMessage) {
  testutil::LogCapture logs{mqlib::log::Level::Debug};
  pw::cfgCachePoolInit();
  auto m = ws_msg::NewCommonConfigList(ws_msg::IDSensorVendor);
  m.Data = "s";
  pw::addCfgCache(m);
  pw::addCfgCache(ws_msg::NewSupportState());
  ws_msg::ID id = 0;
  pw::cfgCache entry;
  ASSERT_TRUE(pw::getCfgCacheMsg(id, entry));
  EXPECT_EQ(id, 13);
  // The cache holds the complete encoded message, not the raw data, with "s" as base64 "cw==".
  EXPECT_EQ(entry.data, R"({"id":13,"data":"cw=="})");
  EXPECT_TRUE(logs.Has(Level::Warning, R"(add cfg cache id:13, msg:{"id":13,"data":"cw=="})"));
  EXPECT_EQ(pw::cfgCacheSize(), 1u);
  // Without a version the entry goes whatever its version is, which suits this test, as
  // addCfgCache chose it.
  pw::deleteCacheMsg(13);
  EXPECT_EQ(pw::cfgCacheSize(), 0u);
}

}  // namespace
}  // namespace testws
