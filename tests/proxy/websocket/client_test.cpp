#include "proxy/websocket/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
#include "tests/testutil/loopback.h"
#include "tests/testutil/wait.h"

namespace testws {
namespace {

namespace ws_msg = mqlib::ws_msg;
using proxy::websocket::client;
using proxy::websocket::clientOptions;
using Level = mqlib::log::Level;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::configure::Global().CloudServer.Host = "cloud.test";
    proxy::websocket::cfgCachePoolInit();
    cloud = std::make_shared<FakeCloud>();
    proxy::manager::RegisterSrvCloud(cloud);
  }
  void TearDown() override {
    if (c) {
      c->stop();
      reader.Join();
      c.reset();
    }
    proxy::manager::ResetServices();
  }

  // Connects (init) and starts the reader loop and the writer.
  void Start(clientOptions o) {
    c = std::make_unique<client>(o);
    c->init();
    reader = mqlib::utils::Task("test-reader", [this] { c->run(); });
  }

  // The next message the server received, as text ("" when none came).
  std::string Next(std::chrono::milliseconds limit = 10s) {
    auto m = server.NextMessage(limit);
    return m ? m->text : std::string();
  }

  void ExpectGreeting() {
    EXPECT_EQ(Next(), R"({"id":1,"cloud_domain":"cloud.test","cloud_state":0,"token":""})");
    EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");
    EXPECT_EQ(Next(), R"({"id":4})");
  }

  testutil::LogCapture logs{
      mqlib::log::Level::Debug};  // outlives the client: its tasks log into it
  LocalServer server;
  std::shared_ptr<FakeCloud> cloud;
  std::unique_ptr<client> c;
  mqlib::utils::Task reader;
};

TEST_F(ClientTest, HandshakeAndGreetingInOrder) {
  Start(FastOptions(server.Port()));
  auto h = server.NextHandshake();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->accepted);
  EXPECT_EQ(h->target, "/wss");
  EXPECT_EQ(h->origin, fmt::format("http://127.0.0.1:{}/wss", server.Port()));
  EXPECT_EQ(h->protocol, "");
  EXPECT_EQ(h->version, "13");
  ExpectGreeting();
  EXPECT_TRUE(logs.Has(Level::Debug, "init websocket now"));
  EXPECT_TRUE(logs.WaitFor(R"(write msg:{"id":4} success)"));
  EXPECT_TRUE(logs.Has(Level::Debug, R"(write msg:{"id":18,"cloud_state":0,"token":""} success)"));
}

TEST_F(ClientTest, GreetingWaitsInQueueUntilRun) {
  c = std::make_unique<client>(FastOptions(server.Port()));
  c->init();
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(c->queued(), 3u);  // nothing is written before run() starts the writer
  reader = mqlib::utils::Task("test-reader", [this] { c->run(); });
  ExpectGreeting();
}

TEST_F(ClientTest, DialRetriesUntilServerListens) {
  server.StopListening();
  std::atomic<bool> done{false};
  c = std::make_unique<client>(FastOptions(server.Port()));
  mqlib::utils::Task initTask("test-init", [&] {
    c->init();
    done = true;
  });
  std::string want = fmt::format(
      "init websocket client failed, err:dial ws://127.0.0.1:{}/wss: Connection refused, retry",
      server.Port());
  ASSERT_TRUE(logs.WaitFor(want, 3));
  EXPECT_FALSE(done);
  server.Listen();
  initTask.Join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(c->connected());
  reader = mqlib::utils::Task("test-reader", [this] { c->run(); });
  ExpectGreeting();
}

TEST_F(ClientTest, SilentServerDoesNotHoldTheDialForEver) {
  // A listener that never answers the opening handshake (connections wait in its backlog).
  uint16_t port = 0;
  int fd = testutil::BindLoopback(port, 16);
  ASSERT_GE(fd, 0);
  auto o = FastOptions(port);
  o.handshakeTimeout = 100ms;
  c = std::make_unique<client>(o);
  mqlib::utils::Task initTask("test-init", [&] { c->init(); });
  EXPECT_TRUE(logs.WaitForPrefix("init websocket client failed, err:", 2));
  EXPECT_FALSE(c->connected());
  c->stop();
  initTask.Join();
  close(fd);
}

TEST_F(ClientTest, ServerInfoRequestRepeatsUntilGetServer) {
  auto o = FastOptions(server.Port());
  o.serverInfoInterval = 50ms;
  Start(o);
  ExpectGreeting();
  EXPECT_EQ(Next(), R"({"id":4})");
  EXPECT_EQ(Next(), R"({"id":4})");
  c->getServer = true;
  ASSERT_TRUE(logs.WaitFor("has get server info"));
  // Whatever was queued before the task saw the flag is written; nothing after it.
  while (server.NextMessage(200ms)) {
  }
  EXPECT_FALSE(server.NextMessage(300ms)) << "requests go on after getServer was set";
  EXPECT_EQ(logs.Count("has get server info"), 1u);
}

struct EndCase {
  std::string name;
  std::function<void(LocalServer&)> end;
  std::string readerErr;  // "" : any text
};

class ClientEndTest : public ClientTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ClientEndTest, ReconnectsAndGreetsAgain) {
  Start(FastOptions(server.Port()));
  ASSERT_TRUE(server.NextHandshake());
  ExpectGreeting();
  c->getServer = true;
  GetParam().end(server);
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  if (!GetParam().readerErr.empty()) {
    EXPECT_EQ(logs.Count(fmt::format("new frame reader err {}, websocket is closed",
                                     GetParam().readerErr)),
              1u);
  } else {
    EXPECT_EQ(logs.CountPrefix("new frame reader err "), 1u);
  }
  auto h = server.NextHandshake();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->conn, 2);
  ExpectGreeting();
  EXPECT_FALSE(c->getServer) << "getServer is cleared at every connect";
  // The new connection carries messages both ways.
  c->updateCloudInfo(ws_msg::PeerCloud, "", ws_msg::ConnectSuccess);
  EXPECT_EQ(Next(), R"({"id":9,"token":"","state":2})");
  server.Send(R"({"id":10,"peer":2})");
  EXPECT_EQ(cloud->NextCall(), "GetNewToken(2)");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClientEndTest,
    ::testing::Values(
        EndCase{"Fin", [](LocalServer& s) { s.Drop(); }, "EOF"},
        EndCase{"Reset", [](LocalServer& s) { s.Reset(); }, ""},
        // A reserved opcode is a protocol error: the stream fails the connection.
        EndCase{"ProtocolError", [](LocalServer& s) { s.SendRaw(std::string("\x83\x00", 2)); }, ""},
        // Server frames must not be masked.
        EndCase{"MaskedServerFrame",
                [](LocalServer& s) { s.SendRaw("\x81\x81\x01\x02\x03\x04\x7a"); }, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, CloseFrameEndsConnectionAfterHandleFrameWarning) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.CloseFrame();
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  int a = logs.IndexOf("handle frame err EOF");
  int b = logs.IndexOf("recv msg faield:-1", a < 0 ? 0 : a);
  int d = logs.IndexOf("new frame reader err EOF, websocket is closed", b < 0 ? 0 : b);
  int e = logs.IndexOf("ws is closed, reinit next second", d < 0 ? 0 : d);
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(d, b);
  EXPECT_GT(e, d);
  auto ended = server.NextEnded();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(server.NextHandshake());  // first connection
  auto h = server.NextHandshake();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->conn, 2);
  ExpectGreeting();
}

TEST_F(ClientTest, PingIsAnsweredAndLogged) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.Ping("p1");
  EXPECT_TRUE(server.WaitPongs(1));
  EXPECT_TRUE(logs.WaitFor("recv msg faield:0"));
  server.Send(R"({"id":15,"ip":"10.9.8.7"})");
  EXPECT_EQ(cloud->NextCall(), "UpdateGroupServerInfo(10.9.8.7)");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ClientTest, QuietLinkTimesOutWithoutReconnecting) {
  auto o = FastOptions(server.Port());
  o.readWait = 30ms;
  Start(o);
  ExpectGreeting();
  ASSERT_TRUE(logs.WaitFor("recv msg faield:-1", 3));
  // The read that timed out is still pending: the connection works.
  server.Send(R"({"id":10,"peer":1})");
  EXPECT_EQ(cloud->NextCall(), "GetNewToken(1)");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(logs.Count("ws is closed, reinit next second"), 0u);
}

TEST_F(ClientTest, FragmentsAreJoinedIntoOneMessage) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.SendFragments({R"({"id":15,)", R"("ip":)", R"("10.1.2.3"})"});
  EXPECT_EQ(cloud->NextCall(), "UpdateGroupServerInfo(10.1.2.3)");
  EXPECT_EQ(logs.CountPrefix("json unmarshal ws msg:"), 0u);
}

TEST_F(ClientTest, BinaryFrameIsProcessedLikeText) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.SendBinary(R"({"id":10,"peer":1})");
  EXPECT_EQ(cloud->NextCall(), "GetNewToken(1)");
}

TEST_F(ClientTest, BadMessagesAreLoggedAndSkipped) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.Send("not json");
  server.Send(R"({"id":"10"})");
  server.Send(R"({"id":7})");
  server.Send(R"({"id":10,"peer":300})");
  server.Send(R"({"id":16,"cloud_id":1,"peer":2,"data":"!!","token":"abcdefghijklmnop"})");
  server.Send(R"([1,2])");
  server.Send(R"({"id":15,"ip":"1.2.3.4"})");
  EXPECT_EQ(cloud->NextCall(), "UpdateGroupServerInfo(1.2.3.4)");
  EXPECT_EQ(logs.CountPrefix("json unmarshal ws msg:not json failed, err:"), 1u);
  EXPECT_EQ(logs.Count("process msg:not json failed, ret:-1"), 1u);
  EXPECT_EQ(logs.CountPrefix(R"(json unmarshal ws msg:{"id":"10"} failed, err:)"), 1u);
  EXPECT_EQ(logs.CountPrefix("json unmarshal ws msg:[1,2] failed, err:"), 1u);
  EXPECT_TRUE(logs.Has(Level::Debug, "ignore ws msg, msgID:7"));
  EXPECT_TRUE(logs.Has(Level::Warning, R"(process ws msg:{"id":10,"peer":300} failed, ret:-1)"));
  EXPECT_TRUE(logs.Has(Level::Warning, R"(process msg:{"id":10,"peer":300} failed, ret:-1)"));
  // The raw message is shown with its token masked.
  const std::string fwd = R"({"id":16,"cloud_id":1,"peer":2,"data":"!!","token":"***"})";
  EXPECT_EQ(logs.CountPrefix("forward cloud msg unpack failed, err:"), 1u);
  EXPECT_EQ(logs.Count(fmt::format("process ws msg:{} failed, ret:-1", fwd)), 1u);
  EXPECT_EQ(logs.Count(fmt::format("process msg:{} failed, ret:-1", fwd)), 1u);
  EXPECT_TRUE(logs.Has(Level::Debug, R"(recv msg info :{"id":15,"ip":"1.2.3.4"})"));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(cloud->NextCall(50ms), "") << "a bad message reached the cloud side";
}

TEST_F(ClientTest, ForwardMessageIsNotLoggedAsRecvInfo) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.Send(R"({"id":16,"data":"!"})");
  ASSERT_TRUE(logs.WaitForPrefix("process msg:"));
  EXPECT_EQ(logs.CountPrefix("recv msg info :"), 0u);
}

TEST_F(ClientTest, TokensAreMaskedInWriterLines) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  c->updateCloudInfo(ws_msg::PeerCloud, "secret-token-0123456789", ws_msg::ConnectSuccess);
  c->updateCloudInfo(ws_msg::PeerGroup, "group-token-0123456789", ws_msg::Reconnect);
  EXPECT_EQ(Next(), R"({"id":9,"token":"secret-token-0123456789","state":2})");
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":1,"token":"group-token-0123456789"})");
  ASSERT_TRUE(logs.WaitFor(R"(write msg:{"id":18,"cloud_state":1,"token":"***"} success)"));
  EXPECT_TRUE(logs.Has(Level::Debug, R"(write msg:{"id":9,"token":"***","state":2} success)"));
  for (auto& l : logs.Messages()) EXPECT_EQ(l.find("0123456789"), std::string::npos) << l;
}

TEST_F(ClientTest, SendDisconnectPerPeer) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  c->sendDisconnect(ws_msg::PeerCloud);
  c->sendDisconnect(ws_msg::PeerGroup);
  c->sendDisconnect(ws_msg::PeerThird);
  EXPECT_EQ(Next(), R"({"id":1,"cloud_domain":"cloud.test","cloud_state":0,"token":""})");
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");
}

class FailingPack : public ws_msg::Head {
 public:
  mqlib::utils::Error PackMessage(std::string&) const override {
    return mqlib::utils::Error("cannot encode");
  }
};

TEST_F(ClientTest, EncodingFailureQueuesNothing) {
  c = std::make_unique<client>(FastOptions(server.Port()));
  FailingPack bad;
  EXPECT_EQ(c->sendToMsgChan(bad), proxy::utils::ReturnParamsInvalid);
  EXPECT_EQ(c->queued(), 0u);
  EXPECT_TRUE(logs.Has(Level::Warning, "pack msg failed, err:cannot encode"));
}

TEST_F(ClientTest, FullQueueRefusesRequestsAtOnceAndKeepsStates) {
  auto o = FastOptions(server.Port());
  o.serverInfoInterval = 1h;  // only the messages of this test on the wire
  Start(o);
  ExpectGreeting();
  server.PauseReading();
  // Requests far larger than the TCP buffers of the connection (the server's receive buffer
  // is small): the writer waits on one of them while the rest wait in the queue.
  auto big = ws_msg::NewCloudRequestMsg(30);
  big.Peer = ws_msg::PeerCloud;
  big.Data.assign(1 << 20, 'x');
  const int bigs = 12;
  for (int i = 0; i < bigs; ++i) ASSERT_EQ(c->sendToMsgChan(big), proxy::utils::ReturnOk);
  // Top the queue up to its capacity until it stays full, with requests of both peers (one
  // peer may take only its share).
  auto small = ws_msg::NewCloudRequestMsg(31);
  int smalls = 0;
  auto deadline = mqlib::utils::Clock::now() + 60s;
  for (;;) {
    ASSERT_LT(mqlib::utils::Clock::now(), deadline) << "the writer never blocked";
    while (c->queued() < 40) {
      small.Peer = smalls % 2 ? ws_msg::PeerCloud : ws_msg::PeerGroup;
      small.Data = std::to_string(smalls++);
      ASSERT_EQ(c->sendToMsgChan(small), proxy::utils::ReturnOk);
    }
    // The writer has stopped taking when the queue stays full for a while.
    if (!logs.WaitForPrefix("write msg:", logs.CountPrefix("write msg:") + 1, 200ms) &&
        c->queued() == 40) {
      break;
    }
  }
  // The 41st request does not wait: it is refused at once, with the bound named.
  small.Peer = ws_msg::PeerGroup;
  small.Data = "the-41st";
  EXPECT_EQ(c->sendToMsgChan(small), proxy::utils::ReturnError);
  EXPECT_EQ(logs.CountPrefix("local link queue is full: the queue (40 of 40 messages, "), 1u);
  // A producer that keeps what does not fit (the cloud side's inbox) is refused quietly and
  // told when a message has left the queue.
  std::atomic<bool> room{false};
  small.Data = "offered";
  EXPECT_FALSE(c->offerToMsgChan(small, [&room] { room = true; }));
  EXPECT_EQ(logs.CountPrefix("local link queue is full: "), 1u);
  // A peer's state is kept: the newest one waits for room.
  c->updateCloudInfo(ws_msg::PeerGroup, "g1", ws_msg::Reconnect);
  c->updateCloudInfo(ws_msg::PeerGroup, "g2", ws_msg::ConnectSuccess);
  EXPECT_EQ(c->queued(), 41u);
  server.ResumeReading();
  // Offered again each time it is told there may be room (a kept state may take the room
  // first), until it is taken.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        if (!room.exchange(false)) return false;
        return c->offerToMsgChan(small, [&room] { room = true; });
      },
      std::chrono::seconds(30)));
  // Nothing accepted was dropped, and the order on the wire is the order of the queue.
  int bigSeen = 0;
  std::vector<std::string> data;
  for (;;) {
    auto m = server.NextMessage(30s);
    ASSERT_TRUE(m) << "missing messages: " << bigSeen << " big, " << data.size() << " small";
    if (m->text.rfind(R"({"id":18,)", 0) == 0) {
      EXPECT_EQ(m->text, R"({"id":18,"cloud_state":2,"token":"g2"})");
      break;
    }
    ws_msg::CloudRequestMsg r;
    ASSERT_FALSE(r.UnPackMessage(m->text));
    if (r.CloudMsgID == 30) {
      EXPECT_TRUE(data.empty()) << "a big request came after a later message";
      ++bigSeen;
      continue;
    }
    data.push_back(r.Data);
  }
  EXPECT_EQ(bigSeen, bigs);
  ASSERT_EQ(data.size(), static_cast<size_t>(smalls));
  for (int i = 0; i < smalls; ++i) EXPECT_EQ(data[i], std::to_string(i));
  auto offered = server.NextMessage(30s);
  ASSERT_TRUE(offered);
  ws_msg::CloudRequestMsg r;
  ASSERT_FALSE(r.UnPackMessage(offered->text));
  EXPECT_EQ(r.Data, "offered");
  EXPECT_FALSE(server.NextMessage(100ms));
}

TEST_F(ClientTest, MessagesTakenWhileDownAreDroppedButListsAreReplayed) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  server.StopListening();
  server.Drop();
  ASSERT_TRUE(logs.WaitForPrefix("init websocket client failed, err:"));
  c->updateCloudInfo(ws_msg::PeerCloud, "", ws_msg::ConnectSuccess);
  auto v1 = ws_msg::NewCommonConfigList(ws_msg::IDProjectorList);
  v1.Data = "projectors v1";
  auto v2 = v1;
  v2.Data = "projectors v2";
  auto sensors = ws_msg::NewCommonConfigList(ws_msg::IDSensorVendor);
  sensors.Data = "sensors";
  auto support = ws_msg::NewSupportState();
  support.State = ws_msg::SupportOnState;
  c->sendToMsgChan(v1);
  c->sendToMsgChan(v2);
  c->sendToMsgChan(sensors);
  c->sendToMsgChan(support);
  ASSERT_TRUE(logs.WaitFor("ws client is closed", 5));
  EXPECT_EQ(proxy::websocket::cfgCacheSize(), 2u);
  EXPECT_TRUE(logs.Has(Level::Warning,
                       R"(add cfg cache id:11, msg:{"id":11,"data":"cHJvamVjdG9ycyB2Mg=="})"));
  server.Listen();
  ASSERT_TRUE(server.NextHandshake());  // the first connection
  auto h = server.NextHandshake();
  ASSERT_TRUE(h);
  ExpectGreeting();
  std::vector<std::string> replayed = {Next(), Next()};
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(replayed[0], R"({"id":11,"data":"cHJvamVjdG9ycyB2Mg=="})");
  EXPECT_EQ(replayed[1], R"({"id":13,"data":"c2Vuc29ycw=="})");
  EXPECT_EQ(proxy::websocket::cfgCacheSize(), 0u);
  EXPECT_TRUE(logs.WaitFor(R"(sync cfg cache msg:{"id":13,"data":"c2Vuc29ycw=="} success)"));
  // Neither the CloudInfo nor the support state nor the older list comes later.
  c->sendDisconnect(ws_msg::PeerGroup);
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");

  // Replayed once: the next connection does not get them again.
  server.Drop();
  auto h3 = server.NextHandshake();
  ASSERT_TRUE(h3);
  ExpectGreeting();
  c->sendDisconnect(ws_msg::PeerGroup);
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})");
}

TEST_F(ClientTest, FailedWriteKeepsTheList) {
  Start(FastOptions(server.Port()));
  ExpectGreeting();
  // Closing the server side makes the next writes fail after the connection ends; the
  // reader reconnects only after the delay, so hold it off.
  server.StopListening();
  server.Reset();
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  auto env = ws_msg::NewCommonConfigList(ws_msg::IDEnvList);
  env.Data = "env";
  c->sendToMsgChan(env);
  ASSERT_TRUE(logs.WaitForPrefix(R"(add cfg cache id:12, msg:{"id":12,"data":"ZW52"})"));
  server.Listen();
  ASSERT_TRUE(server.NextHandshake());
  ASSERT_TRUE(server.NextHandshake());
  ExpectGreeting();
  EXPECT_EQ(Next(), R"({"id":12,"data":"ZW52"})");
}

TEST_F(ClientTest, StaleReplayIsNotWrittenAfterANewerList) {
  using namespace proxy::websocket;
  auto v1 = ws_msg::NewCommonConfigList(ws_msg::IDEnvList);
  v1.Data = "old";
  addCfgCache(v1);  // kept while the link was down, earlier
  c = std::make_unique<client>(FastOptions(server.Port()));
  auto v2 = v1;
  v2.Data = "new";
  c->sendToMsgChan(v2);  // queued before the replay of the cached one
  c->init();
  reader = mqlib::utils::Task("test-reader", [this] { c->run(); });
  EXPECT_EQ(Next(), R"({"id":12,"data":"bmV3"})");
  ExpectGreeting();
  c->sendDisconnect(ws_msg::PeerGroup);
  EXPECT_EQ(Next(), R"({"id":18,"cloud_state":0,"token":""})") << "the older list was replayed";
  EXPECT_EQ(cfgCacheSize(), 0u);
}

TEST_F(ClientTest, OneServerInfoTaskAtATime) {
  auto o = FastOptions(server.Port());
  o.serverInfoInterval = 30ms;
  Start(o);
  ExpectGreeting();
  // Three reconnects: each connection starts a task, and supersedes the one before.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server.NextHandshake());
    server.Drop();
  }
  auto h = server.NextHandshake();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->conn, 4);
  // The newest connection gets its greeting and then requests.
  int requests = 0;
  while (requests < 4) {
    auto m = server.NextMessage();
    ASSERT_TRUE(m);
    if (m->conn == 4 && m->text == R"({"id":4})") ++requests;
  }
  c->getServer = true;
  ASSERT_TRUE(logs.WaitFor("has get server info"));
  // Tasks of earlier connections would each see the flag too.
  EXPECT_FALSE(logs.WaitFor("has get server info", 2, 300ms)) << "an earlier task still ran";
}

}  // namespace
}  // namespace testws
