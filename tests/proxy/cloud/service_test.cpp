// The cloud service: the client registry, the identity reports, the group server address,
// forwarding and the state list.

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy/cloud/bounds.h"
#include "proxy/configure/config.h"
#include "tests/proxy/cloud/fakes.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::ConnectError;
using mqlib::ws_msg::ConnectSuccess;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;
using mqlib::ws_msg::Reconnect;

TEST_F(CloudTest, InitializeRegistersTheProcessWideService) {
  Initialize("1.3.6");
  ASSERT_TRUE(gService);
  EXPECT_EQ(gService->proxyVersion(), "1.3.6");
  EXPECT_EQ(proxy::manager::GetSrvCloud().get(),
            static_cast<proxy::manager::ICloud*>(gService.get()));
  auto p = DefaultProtocol();
  EXPECT_TRUE(p.StartSchoolClient && p.StartGroupSchoolClient && p.SendRequestAsync &&
              p.GetHostIP && p.GetHostMac);
  EXPECT_EQ(DefaultCloudHost(), proxy::configure::Global().CloudServer.Host);
  // The product's service is given the table built from the product's settings.
  const auto product = ProductHandlers();
  ASSERT_EQ(gService->handlers().size(), product.size());
  for (const auto& [id, entry] : product) {
    auto it = gService->handlers().find(id);
    ASSERT_NE(it, gService->handlers().end()) << id;
    EXPECT_EQ(it->second.where, entry.where) << id;
    EXPECT_TRUE(it->second.handler) << id;
  }
  EXPECT_EQ(gService->timing().tokenFlushPeriod, std::chrono::seconds(7200));
  gService.reset();
}

TEST_F(CloudTest, RunOnlyLogs) {
  Start();
  svc->Run();
  EXPECT_EQ(logs.Count("[CloudService]run()", log::Level::Info), 1u);
  EXPECT_TRUE(svc->clients().empty());
}

TEST_F(CloudTest, FirstReportCreatesOneCloudClientAndTheSameReportNothing) {
  Start();
  svc->SchoolInfoChanged("u1", "2.10.2");
  EXPECT_EQ(proxy::manager::UUID(), "u1");
  EXPECT_EQ(proxy::manager::SchoolVersion(), "2.10.2");
  auto list = svc->clients();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->peerType, PeerCloud);
  // The messaging client is created asynchronously. Without this wait the call count below could
  // still be 0.
  ASSERT_TRUE(proto.WaitCall(1));

  svc->SchoolInfoChanged("u1", "2.10.2");
  EXPECT_EQ(svc->clients().size(), 1u);
  // The registry size alone would not reveal a client that was replaced by a new one; the number
  // of factory calls does.
  EXPECT_EQ(proto.CallCount(), 1u);
}

TEST_F(CloudTest, VersionChangeMakesEveryClientJoinAgain) {
  Start();
  auto cloud = BringCloudOnline("u1", "2.10.2");
  ASSERT_TRUE(cloud.c);
  auto [group, gmq] = ConnectGroup();
  ASSERT_TRUE(group);

  svc->SchoolInfoChanged("u1", "2.10.3");
  EXPECT_EQ(proxy::manager::SchoolVersion(), "2.10.3");
  // The first join request comes from bringing the client online, the second from the version
  // change, so index 1 below is the one under test.
  ASSERT_TRUE(WaitPublishes(cloud.mq, mqlib::msg::IDJoinRequest, 2));
  ASSERT_TRUE(WaitPublishes(gmq, mqlib::msg::IDJoinRequest, 2));
  // The version is sent without its dots: 2.10.3 becomes 2103.
  EXPECT_EQ(Publishes(cloud.mq, mqlib::msg::IDJoinRequest)[1].body,
            R"({"mac":["aa:bb:cc:dd:ee:ff"],"ip":["10.0.0.5","fe80::1"],"uuid":"u1",)"
            R"("broker":"","version":"2103","client_id":7})");
  EXPECT_EQ(Publishes(gmq, mqlib::msg::IDJoinRequest)[1].body,
            R"({"mac":["aa:bb:cc:dd:ee:ff"],"ip":["10.0.0.5","fe80::1"],"uuid":"u1",)"
            R"("broker":"","version":"2103","client_id":0})");
  EXPECT_EQ(proto.CallCount(), 2u) << "no client is created";
  EXPECT_EQ(svc->clients().size(), 2u);
}

TEST_F(CloudTest, VersionChangeWithoutMessagingClientLeavesStateAlone) {
  // An hour's delay keeps the client without a messaging client for the rest of the test; after a
  // short one a new connection could arrive before the version report.
  timing.reconnectDelay = std::chrono::hours(1);
  Start();
  auto cloud = BringCloudOnline("u1", "1.0");
  ASSERT_TRUE(cloud.c);
  cloud.mq->Fire(mq::Disconnect);
  ASSERT_TRUE(rec.WaitUntil([&] { return !cloud.c->getMQClient(); }));
  svc->SchoolInfoChanged("u1", "1.1");
  ASSERT_TRUE(
      logs.WaitFor("send join request failed:mqtt client is nil", 1, kWait, log::Level::Warning));
  // The join for a new version is sent directly and not through the JoinRequest state, which in
  // MQConnectFailed would log a different line. Its failure therefore queues no JoinFailed, and no
  // join retry starts.
  EXPECT_EQ(clientTestAccess::sm(*cloud.c).curState.load(), MQConnectFailed);
}

TEST_F(CloudTest, EmptyUUIDStopsEveryClientAndTheLocalServerHearsIt) {
  Start();
  auto cloud = BringCloudOnline("u1", "1.0");
  ASSERT_TRUE(cloud.c);
  svc->UpdateGroupServerInfo("10.1.1.1");
  auto gmq = proto.WaitCall(2);
  ASSERT_TRUE(gmq);
  // The group client must hold its messaging client before the stop, or there would be nothing for
  // it to disconnect and the count below would stay 0.
  ASSERT_TRUE(WaitOwns(svc->getClientByPeer(PeerGroup), gmq));

  svc->SchoolInfoChanged("", "1.1");
  EXPECT_EQ(logs.Count("uuid is empty now", log::Level::Warning), 1u);
  EXPECT_EQ(proxy::manager::UUID(), "");
  EXPECT_EQ(proxy::manager::SchoolVersion(), "1.1");
  ASSERT_TRUE(rec.WaitFor([&] { return ws->disconnected.size() == 2; }));
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  {
    // The fakes write their records from other tasks, so reading them directly needs the
    // recorder's mutex.
    std::lock_guard<std::mutex> lock(rec.mu);
    std::vector<PeerType> got = ws->disconnected;
    // The two clients end independently and may report in either order. Sorted, the group server
    // (1) comes before the cloud (2).
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<PeerType>{PeerGroup, PeerCloud}));
    EXPECT_EQ(cloud.mq->disconnects, 1);
    EXPECT_EQ(gmq->disconnects, 1);
  }

  // A UUID again: the cloud client comes back, the group server client waits for its
  // address.
  svc->SchoolInfoChanged("u1", "1.1");
  auto mq3 = proto.WaitCall(3);
  ASSERT_TRUE(mq3);
  EXPECT_FALSE(proto.Call(3).group);
  auto list = svc->clients();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->peerType, PeerCloud);
}

TEST_F(CloudTest, ChangedUUIDEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so ending it leaves the test itself alive. It needs its
  // own service and identity there. The version stays "1", so only the step from u1 to u2, both
  // non-empty, can cause the exit with code 2.
  EXPECT_EXIT(
      {
        log::ResetSink();
        proxy::manager::SetUUID("u1");
        proxy::manager::SetSchoolVersion("1");
        service::Deps deps;
        deps.proto = proto.Make();
        service s("1.3.6", std::move(deps));
        s.SchoolInfoChanged("u2", "1");
      },
      ::testing::ExitedWithCode(2), "panic uuid is changed, reboot,old:u1, new:u2");
}

TEST_F(CloudTest, GroupAddressBeforeUUIDIsDropped) {
  Start();
  svc->UpdateGroupServerInfo("10.1.1.1");
  EXPECT_EQ(logs.Count("can not find peer :1 client, ip:10.1.1.1", log::Level::Info), 1u);
  // The lookup comes first and the UUID check second, so a report without a UUID leaves both lines
  // in the log.
  EXPECT_EQ(logs.Count("no uuid info", log::Level::Warning), 1u);
  EXPECT_TRUE(svc->clients().empty());
  // A later identity report does not bring the group server client by itself.
  svc->SchoolInfoChanged("u1", "1");
  auto list = svc->clients();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->peerType, PeerCloud);
}

TEST_F(CloudTest, EmptyGroupAddressWithoutClientCreatesNothing) {
  Start();
  // The UUID is set directly because SchoolInfoChanged would also create the cloud client, and the
  // registry is expected to stay empty. With a UUID present, only the empty address can be what
  // prevents a new client.
  proxy::manager::SetUUID("u1");
  svc->UpdateGroupServerInfo("");
  EXPECT_EQ(logs.Count("can not find peer :1 client, ip:", log::Level::Info), 1u);
  EXPECT_EQ(logs.Count("no uuid info"), 0u);
  EXPECT_TRUE(svc->clients().empty());
}

TEST_F(CloudTest, GroupAddressChanges) {
  Start();
  svc->SchoolInfoChanged("u1", "1");
  ASSERT_TRUE(proto.WaitCall(1));

  svc->UpdateGroupServerInfo("10.1.1.1");
  EXPECT_EQ(logs.Count("can not find peer :1 client, ip:10.1.1.1"), 1u);
  auto gmq = proto.WaitCall(2);
  ASSERT_TRUE(gmq);
  auto call = proto.Call(2);
  EXPECT_TRUE(call.group);
  EXPECT_EQ(call.broker, "tcps://10.1.1.1:1884");
  EXPECT_EQ(call.version, "1.3.6");
  EXPECT_EQ(call.uuid, "u1");
  ASSERT_EQ(call.subs.size(), 2u);
  EXPECT_EQ(call.subs[0].Topic, "s/i/u1/#");
  EXPECT_EQ(call.subs[1].Topic, "s/i/all/#");
  auto group = svc->getClientByPeer(PeerGroup);
  ASSERT_TRUE(group);
  ASSERT_TRUE(WaitOwns(group, gmq));
  // Connecting moves the client out of MQConnectFailed. Reporting that state again while still in
  // it counts as the same state and would start no reconnection.
  gmq->Fire(mq::Connecting);
  ASSERT_TRUE(rec.WaitUntil(
      [&] { return clientTestAccess::sm(*group).curState.load() == MQReconnecting; }));

  // The same address: nothing.
  svc->UpdateGroupServerInfo("10.1.1.1");
  EXPECT_EQ(logs.CountContaining("group ip has changed"), 0u);
  EXPECT_EQ(proto.CallCount(), 2u);

  // A new address: reconnect there.
  svc->UpdateGroupServerInfo("10.1.1.2");
  EXPECT_EQ(logs.Count("group ip has changed :10.1.1.2", log::Level::Info), 1u);
  auto gmq2 = proto.WaitCall(3);
  ASSERT_TRUE(gmq2);
  EXPECT_EQ(proto.Call(3).broker, "tcps://10.1.1.2:1884");
  // The same client object takes over the new messaging client; the address change does not
  // replace the registry entry.
  ASSERT_TRUE(WaitOwns(group, gmq2));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(gmq->disconnects, 1);
  }
  gmq2->Fire(mq::Connecting);
  ASSERT_TRUE(rec.WaitUntil(
      [&] { return clientTestAccess::sm(*group).curState.load() == MQReconnecting; }));

  // An empty address: the client cannot connect and ends.
  svc->UpdateGroupServerInfo("");
  EXPECT_EQ(logs.Count("group ip has changed :", log::Level::Info), 1u);
  ASSERT_TRUE(logs.WaitFor("invalid ip, can not connect", 1, kWait, log::Level::Warning));
  ASSERT_TRUE(rec.WaitFor([&] { return ws->disconnected.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(ws->disconnected[0], PeerGroup);
    EXPECT_EQ(gmq2->disconnects, 1);
  }
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().size() == 1; }));
  EXPECT_EQ(svc->clients()[0]->peerType, PeerCloud);
  EXPECT_EQ(proto.CallCount(), 3u);
}

TEST_F(CloudTest, ForwardMsgToCloudBranches) {
  // The long delay keeps the client disconnected for the last step, where forwarding must find no
  // messaging client.
  timing.reconnectDelay = std::chrono::hours(1);
  Start();
  // ID 0 is never forwarded.
  EXPECT_EQ(svc->ForwardMsgToCloud(0, "x", PeerCloud), proxy::utils::ReturnError);
  EXPECT_EQ(logs.Count("can not forward all msg", log::Level::Warning), 1u);
  // No client for the peer.
  EXPECT_EQ(svc->ForwardMsgToCloud(77, "x", PeerCloud), proxy::utils::ReturnError);
  EXPECT_EQ(logs.Count("can not find server client:2", log::Level::Warning), 1u);

  auto cloud = BringCloudOnline();
  ASSERT_TRUE(cloud.c);
  // The explicit length of 9 covers seven bytes of JSON, the zero byte and 0xff. Without it the
  // string would end at the zero byte, and the check that the body passes through unchanged would
  // miss both.
  const std::string body("{\"a\":1}\0\xff", 9);
  EXPECT_EQ(svc->ForwardMsgToCloud(77, body, PeerCloud), proxy::utils::ReturnOk);
  auto sent = Publishes(cloud.mq, 77);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "s/o/u1/77");
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_FALSE(sent[0].sync);
  EXPECT_EQ(sent[0].body, body);

  // A failed publish is logged and still reported as done.
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    cloud.mq->sendErr = Error("mq connect is nil");
  }
  // ReturnOk means that a messaging client was found and the publish was tried, not that it
  // succeeded. Callers learn of a failed publish only from the log.
  EXPECT_EQ(svc->ForwardMsgToCloud(78, "y", PeerCloud), proxy::utils::ReturnOk);
  EXPECT_EQ(logs.Count("send mqtt to server:2 failed, err:mq connect is nil", log::Level::Warning),
            1u);

  // While reconnecting there is no messaging client.
  cloud.mq->Fire(mq::Disconnect);
  // The loss is handled on another task; without this wait the next forward could still find the
  // old messaging client.
  ASSERT_TRUE(rec.WaitFor([&] { return cloud.mq->disconnects == 1; }));
  EXPECT_EQ(svc->ForwardMsgToCloud(79, "z", PeerCloud), proxy::utils::ReturnError);
  EXPECT_EQ(logs.Count("server has not connected:2", log::Level::Warning), 1u);
  EXPECT_EQ(PublishCount(cloud.mq, 79), 0u);
}

TEST_F(CloudTest, GetCloudStateListsClientsInCreationOrder) {
  Start();
  EXPECT_TRUE(svc->GetCloudState().empty());
  auto cloud = BringCloudOnline();
  ASSERT_TRUE(cloud.c);
  svc->UpdateGroupServerInfo("10.1.1.1");
  ASSERT_TRUE(proto.WaitCall(2));
  auto st = svc->GetCloudState();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Host, "");
  EXPECT_EQ(st[0].Peer, PeerCloud);
  EXPECT_EQ(st[0].State, ConnectSuccess);
  EXPECT_EQ(st[0].Token, "tok-join");
  EXPECT_EQ(st[1].Host, "");
  EXPECT_EQ(st[1].Peer, PeerGroup);
  // No connection state was fired for the group client, so it is still in its initial
  // MQConnectFailed, which is listed as ConnectError with no token.
  EXPECT_EQ(st[1].State, ConnectError);
  EXPECT_EQ(st[1].Token, "");
}

TEST_F(CloudTest, DeleteClientByIDTakesTheFirstMatchOnly) {
  Start();
  auto a = std::make_shared<client>(*svc, PeerCloud, "a");
  auto b = std::make_shared<client>(*svc, PeerGroup, "b");
  auto c = std::make_shared<client>(*svc, PeerGroup, "c");
  // The other two keep the default ID 0, which gives the test a duplicate ID as well as a unique
  // one.
  c->id = 5;
  svc->addClient(a);
  svc->addClient(b);
  svc->addClient(c);
  svc->deleteClient(9u);
  EXPECT_EQ(svc->clients().size(), 3u);
  // The suffix selects the overload that takes an ID; a plain 0 is also a null pointer constant
  // and could match the pointer overload.
  svc->deleteClient(0u);  // two clients have ID 0: the first goes
  EXPECT_EQ(svc->clients(), (std::vector<std::shared_ptr<client>>{b, c}));
  // Two group clients were registered; the lookup by peer returns the one added first.
  EXPECT_EQ(svc->getClientByPeer(PeerGroup), b);
  // What an ended client uses: exactly itself.
  svc->deleteClient(c.get());
  EXPECT_EQ(svc->clients(), (std::vector<std::shared_ptr<client>>{b}));
  svc->deleteClient(b.get());
  EXPECT_TRUE(svc->clients().empty());
}

TEST_F(CloudTest, StopAllAsksEveryClientToStop) {
  Start();
  auto cloud = BringCloudOnline();
  ASSERT_TRUE(cloud.c);
  svc->stopAllProxyClient();
  // stopAllProxyClient only asks. Each client leaves the registry when it has ended, so the empty
  // list has to be waited for.
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  EXPECT_EQ(logs.Count("stop client:1 :cloud.example.net now", log::Level::Info), 1u);
}

}  // namespace
}  // namespace cloudtest

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::ConnectSuccess;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;

// ---- nothing is lost at a bound, nothing waits ----

// Joins withheld by the cloud, then a burst of version reports from the local server (a
// join each), then a token ask: the token request goes out at once, and token upkeep goes
// on once the joins are answered (the pending request is a flag that its end clears).
TEST_F(CloudTest, TokenUpkeepOutlivesABurstOfWithheldJoins) {
  Start();
  auto linked = BringCloudOnline("u1", "2.10.2");
  ASSERT_TRUE(linked.c);
  proto.script.SetDefault(mqlib::msg::IDJoinRequest,
                          {{}, 0, R"({"token":"tok-join","expire":7200})", "joins"});
  for (int i = 0; i < 12; ++i) svc->SchoolInfoChanged("u1", fmt::format("2.11.{}", i));
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDJoinRequest, 13));
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return linked.c->getToken() == "tok-fresh"; }));
  proto.script.Open("joins");
  ASSERT_TRUE(rec.WaitUntil([&] { return !clientTestAccess::tokenPending(*linked.c); }));
  // Asked again: a new request, not "pending".
  svc->GetNewToken(PeerCloud);
  ASSERT_TRUE(WaitPublishes(linked.mq, mqlib::msg::IDTokenRequest, 2));
  EXPECT_EQ(logs.Count("token request of client:1 is pending"), 0u);
  EXPECT_EQ(logs.CountContaining("token request not run"), 0u);
}

// A new group server address while the group server withholds the answers to a burst of
// joins: the address is applied together with its reconnection, at once.
TEST_F(CloudTest, GroupAddressChangeIsAppliedWithItsReconnectionWhileJoinsAreWithheld) {
  Start();
  auto cloud = BringCloudOnline("u1", "2.10.2");
  ASSERT_TRUE(cloud.c);
  auto [group, gmq] = ConnectGroup("10.1.1.1");
  ASSERT_TRUE(group);
  proto.script.SetDefault(mqlib::msg::IDJoinRequest,
                          {{}, 0, R"({"token":"tok-join","expire":7200})", "joins"});
  for (int i = 0; i < 12; ++i) svc->SchoolInfoChanged("u1", fmt::format("2.11.{}", i));
  ASSERT_TRUE(WaitPublishes(gmq, mqlib::msg::IDJoinRequest, 13));
  const size_t calls = proto.CallCount();
  svc->UpdateGroupServerInfo("10.1.1.2");
  auto gmq2 = proto.WaitCall(calls + 1);
  ASSERT_TRUE(gmq2) << "the address was stored without its reconnection";
  EXPECT_EQ(proto.Call(calls + 1).broker, "tcps://10.1.1.2:1884");
  ASSERT_TRUE(WaitOwns(group, gmq2));
  EXPECT_EQ(group->getIP(), "10.1.1.2");
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(gmq->disconnects, 1);
  }
  proto.script.Open("joins");
  // The same address again changes nothing.
  svc->UpdateGroupServerInfo("10.1.1.2");
  EXPECT_EQ(logs.Count("group ip has changed :10.1.1.2"), 1u);
}

// A new address while the attempt at the old one is still retrying: that attempt is
// cancelled and one at the new address made.
TEST_F(CloudTest, GroupAddressChangeDuringAnAttemptCancelsItAndConnectsToTheNewOne) {
  Start();
  auto cloud = BringCloudOnline("u1", "2.10.2");
  ASSERT_TRUE(cloud.c);
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = true;  // the old address does not answer
  }
  svc->UpdateGroupServerInfo("10.1.1.1");
  ASSERT_TRUE(rec.WaitFor([&] { return proto.attempts == 2; }));
  svc->UpdateGroupServerInfo("10.1.1.2");
  ASSERT_TRUE(rec.WaitFor([&] { return proto.attempts == 3; }));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = false;
  }
  rec.Notify();
  auto gmq = proto.WaitCall(2);
  ASSERT_TRUE(gmq);
  EXPECT_EQ(proto.Call(2).broker, "tcps://10.1.1.2:1884");
  auto group = svc->getClientByPeer(PeerGroup);
  ASSERT_TRUE(group);
  ASSERT_TRUE(WaitOwns(group, gmq));
  EXPECT_EQ(proto.CallCount(), 2u) << "the cancelled attempt made no client";
}

// While the load balancer does not answer (the factory retries for minutes), the local
// link's calls into the cloud side all return at once: token asks, version reports, state
// reads and forwards only queue.
TEST_F(CloudTest, TheLocalLinkNeverWaitsOnAClientThatConnects) {
  Start();
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = true;
  }
  svc->SchoolInfoChanged("u1", "2.10.2");
  ASSERT_TRUE(rec.WaitFor([&] { return proto.attempts == 1; }));
  std::atomic<bool> returned{false};
  std::thread localLink([&] {
    for (int i = 0; i < 3 * static_cast<int>(client::kInnerMsgChanCapacity); ++i) {
      svc->GetNewToken(PeerCloud);
    }
    svc->SchoolInfoChanged("u1", "2.10.3");
    (void)svc->GetCloudState();
    (void)svc->ForwardMsgToCloud(77, "x", PeerCloud);
    returned = true;
    rec.Notify();
  });
  const bool ok = rec.WaitUntil([&] { return returned.load(); });
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = false;
  }
  rec.Notify();
  localLink.join();
  ASSERT_TRUE(ok) << "a call of the local link waited for the connection attempt";
  // Once connected, the asks come to one token request.
  auto mq = proto.WaitCall(1);
  ASSERT_TRUE(mq);
  auto c = svc->getClientByPeer(PeerCloud);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitOwns(c, mq));
  ASSERT_TRUE(WaitPublishes(mq, mqlib::msg::IDTokenRequest, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return !clientTestAccess::tokenPending(*c); }));
  EXPECT_EQ(PublishCount(mq, mqlib::msg::IDTokenRequest), 1u);
}

// The local server withdraws the identity (an empty UUID) while the factory retries: the
// attempt is cancelled, no messaging client is made (so no online hello is published),
// and the client ends without waiting for the attempt.
TEST_F(CloudTest, AStopDuringTheFirstConnectionAttemptCancelsItBeforeAnyHello) {
  Start();
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = true;
  }
  svc->SchoolInfoChanged("u1", "2.10.2");
  ASSERT_TRUE(rec.WaitFor([&] { return proto.attempts == 1; }));
  svc->SchoolInfoChanged("", "2.10.2");
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }))
      << "the stop waited for the connection attempt";
  EXPECT_EQ(logs.Count("recv stop msg, stop client :0 now", log::Level::Warning), 1u);
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = false;
  }
  rec.Notify();
  proto.JoinThreads();
  EXPECT_EQ(proto.CallCount(), 0u) << "a messaging client was made for a withdrawn client";
  EXPECT_EQ(logs.CountContaining("new client sucess"), 0u);
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(ws->disconnected, std::vector<PeerType>{PeerCloud});
}

// The same during a reconnection's attempt.
TEST_F(CloudTest, AStopDuringAReconnectionAttemptCancelsIt) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = true;
  }
  linked.mq->Fire(mq::Disconnect);
  ASSERT_TRUE(rec.WaitFor([&] { return proto.attempts == 2; }));
  linked.c->stop();
  ASSERT_TRUE(rec.WaitUntil([&] { return svc->clients().empty(); }));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    proto.holdConnect = false;
  }
  rec.Notify();
  proto.JoinThreads();
  EXPECT_EQ(proto.CallCount(), 1u);
}

}  // namespace
}  // namespace cloudtest

namespace cloudtest {
namespace {

using namespace proxy::cloud;

// Each peer has its own share of the command bounds: a flood of configuration lists from
// the group server, while the commands cannot run, fills the group's share (in items, then
// in bytes) and never the cloud's: every token push of the cloud is kept and carried out.
TEST_F(CloudTest, AGroupFloodOfCommandsNeverCrowdsOutTheCloudsTokenPushes) {
  handlers = ProductHandlers();
  Start();
  auto cloud = BringCloudOnline();
  ASSERT_TRUE(cloud.c);
  auto group = ConnectGroup();
  ASSERT_TRUE(group.c);
  {
    auto hold = HoldStrand(*cloud.c);  // the context's thread: no command runs meanwhile
    for (size_t i = 0; i < kCommandQueue + 8; ++i) {
      group.mq->Deliver("s", mqlib::msg::IDProjectorList, "[]");
    }
    EXPECT_EQ(logs.Count("command queue local is full (64), drop msg:" +
                         std::to_string(mqlib::msg::IDProjectorList)),
              8u);
    for (int i = 0; i < 20; ++i) {
      cloud.mq->Deliver("s", mqlib::msg::IDSchoolToken,
                        fmt::format(R"({{"token":"push-{}","expire":7200}})", i));
    }
    EXPECT_EQ(logs.Count("command queue local is full (64), drop msg:" +
                         std::to_string(mqlib::msg::IDSchoolToken)),
              0u);
  }
  ASSERT_TRUE(rec.WaitUntil([&] { return cloud.c->getToken() == "push-19"; }));
  EXPECT_EQ(group.c->getToken(), "tok-join");

  // Bytes count too: large lists fill the group's share before its count does.
  const std::string big(1 << 20, 'x');
  const size_t before = logs.CountContaining("command queue local is full");
  {
    auto hold = HoldStrand(*cloud.c);
    for (int i = 0; i < 10; ++i) group.mq->Deliver("s", mqlib::msg::IDEnvList, big);
    cloud.mq->Deliver("s", mqlib::msg::IDSchoolToken, R"({"token":"push-big","expire":7200})");
  }
  EXPECT_EQ(logs.CountContaining("command queue local is full"), before + 2);
  ASSERT_TRUE(rec.WaitUntil([&] { return cloud.c->getToken() == "push-big"; }));
}

}  // namespace
}  // namespace cloudtest
