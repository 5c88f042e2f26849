// The local link against local servers that misbehave: a closing handshake that never
// ends, masked frames, invalid UTF-8, messages over the read limit, a payload cut short,
// deep JSON, UUIDs that would change the topics; and the outbound queue at its bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/base64.h"
#include "lib/utils/metrics.h"
#include "lib/utils/task.h"
#include "lib/utils/text.h"
#include "proxy/configure/config.h"
#include "proxy/manager/manager.h"
#include "proxy/websocket/client.h"
#include "proxy/websocket/config_cache.h"
#include "test_support.h"
#include "tests/testutil/local_server.h"
#include "tests/testutil/raw_local_server.h"

namespace testws {
namespace {

namespace net = boost::asio;
namespace ws_msg = mqlib::ws_msg;
using proxy::websocket::client;
using proxy::websocket::clientOptions;
using testutil::RawLocalServer;
using Level = mqlib::log::Level;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::configure::Global().CloudServer.Host = "cloud.test";
    proxy::websocket::cfgCachePoolInit();
    cloud = std::make_shared<FakeCloud>();
    proxy::manager::RegisterSrvCloud(cloud);
  }
  void TearDown() override {
    if (c) c->stop();
    c.reset();
    proxy::manager::ResetServices();
  }

  // On the daemon's I/O context, as in the product.
  void Start(clientOptions o) {
    c = std::make_unique<client>(o);
    c->init();
    c->run();
  }

  testutil::LogCapture logs{Level::Debug};
  std::shared_ptr<FakeCloud> cloud;
  std::unique_ptr<client> c;
};

// The greeting of a connection to the raw server, read off the wire.
void ExpectRawGreeting(int conn) {
  auto a = RawLocalServer::ReadFrame(conn, 10s);
  auto b = RawLocalServer::ReadFrame(conn, 10s);
  auto d = RawLocalServer::ReadFrame(conn, 10s);
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->payload, R"({"id":1,"cloud_domain":"cloud.test","cloud_state":0,"token":""})");
  EXPECT_EQ(b->payload, R"({"id":18,"cloud_state":0,"token":""})");
  EXPECT_EQ(d->payload, R"({"id":4})");
}

// ---- a closing handshake that the server never finishes ----

struct HalfCloseCase {
  std::string name;
  std::string bytes;        // what the server sends, then it stays silent with TCP open
  uint16_t closeCode;       // in the client's close frame
  std::string readerError;  // in "new frame reader err %v, websocket is closed"
};

class HalfClosedLinkTest : public LinkTest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(HalfClosedLinkTest, EndsInAReconnectionWithinTheHandshakeBound) {
  RawLocalServer raw;
  auto o = FastOptions(raw.Port());
  o.handshakeTimeout = 300ms;
  c = std::make_unique<client>(o);
  c->start();
  int first = raw.Accept();
  ASSERT_GE(first, 0);
  c->run();
  ExpectRawGreeting(first);
  ASSERT_TRUE(RawLocalServer::Send(first, GetParam().bytes));
  // The client answers with a close frame of its own...
  auto f = RawLocalServer::ReadFrame(first, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  ASSERT_GE(f->payload.size(), 2u);
  EXPECT_EQ((uint8_t(f->payload[0]) << 8) | uint8_t(f->payload[1]), GetParam().closeCode);
  // ...and from then on the link is not reported up.
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->linkUp());
  // The server never answers: the client ends TCP itself and dials again.
  EXPECT_TRUE(RawLocalServer::WaitClosed(first, 10s));
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  EXPECT_EQ(logs.Count(fmt::format("new frame reader err {}, websocket is closed",
                                   GetParam().readerError)),
            1u);
  int second = raw.Accept();
  ASSERT_GE(second, 0);
  ExpectRawGreeting(second);
  EXPECT_TRUE(c->connected());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HalfClosedLinkTest,
    ::testing::Values(HalfCloseCase{"CloseFrameThenSilence", std::string("\x88\x02\x03\xe8", 4),
                                    1000, "close handshake timed out"},
                      HalfCloseCase{"MaskedFrameThenSilence", "\x81\x81\x01\x02\x03\x04\x7a", 1002,
                                    "bad MASK"},
                      HalfCloseCase{"ReservedOpcodeThenSilence", std::string("\x83\x00", 2), 1002,
                                    "unknown opcode"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkTest, CloseFrameAnsweredByTheServerEndsAtOnce) {
  RawLocalServer raw;
  auto o = FastOptions(raw.Port());
  o.handshakeTimeout = 1h;  // the server's own end of TCP must be what ends it
  c = std::make_unique<client>(o);
  c->start();
  int first = raw.Accept();
  ASSERT_GE(first, 0);
  c->run();
  ExpectRawGreeting(first);
  ASSERT_TRUE(RawLocalServer::Send(first, std::string("\x88\x02\x03\xe8", 4)));
  auto f = RawLocalServer::ReadFrame(first, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  ::shutdown(first, SHUT_RDWR);
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  int a = logs.IndexOf("handle frame err EOF");
  int b = logs.IndexOf("recv msg faield:-1", a < 0 ? 0 : a);
  int d = logs.IndexOf("new frame reader err EOF, websocket is closed", b < 0 ? 0 : b);
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(d, b);
  EXPECT_GE(raw.Accept(), 0);
}

// ---- invalid UTF-8 (a text frame is handed to the JSON reader as the local server sent it) ----

TEST_F(LinkTest, InvalidUtf8InATextFrameKeepsTheLinkUp) {
  LocalServer server;
  Start(FastOptions(server.Port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  server.SendRawText("{\"id\":15,\"ip\":\"10.0.0.\xff\"}");
  EXPECT_EQ(cloud->NextCall(), "UpdateGroupServerInfo(10.0.0.\xef\xbf\xbd)");
  server.Send(R"({"id":10,"peer":2})");
  EXPECT_EQ(cloud->NextCall(), "GetNewToken(2)");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(logs.Count("ws is closed, reinit next second"), 0u);
  EXPECT_TRUE(c->linkUp());
}

// ---- messages over the read limit ----

struct OversizeCase {
  std::string name;
  std::vector<size_t> frames;  // payload sizes of the frames of one message
};

class OversizeTest : public LinkTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, IsReadAndDroppedAndTheLinkStaysUp) {
  LocalServer server;
  Start(FastOptions(server.Port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  const auto& sizes = GetParam().frames;
  size_t total = 0;
  std::string wire;
  for (size_t i = 0; i < sizes.size(); ++i) {
    bool fin = i + 1 == sizes.size();
    wire += LocalServer::FrameHead(i == 0 ? 0x1 : 0x0, sizes[i], fin);
    wire += std::string(sizes[i], 'x');
    total += sizes[i];
  }
  server.SendRaw(wire);
  server.Send(R"({"id":10,"peer":1})");
  EXPECT_EQ(cloud->NextCall(30s), "GetNewToken(1)");
  EXPECT_EQ(logs.Count(fmt::format("drop ws msg of {} bytes: over the read limit of {} bytes",
                                   total, proxy::websocket::kMaxLocalMessage)),
            1u);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(logs.CountPrefix("new frame reader err "), 0u);
}

constexpr size_t kLimit = proxy::websocket::kMaxLocalMessage;

INSTANTIATE_TEST_SUITE_P(
    Messages, OversizeTest,
    ::testing::Values(OversizeCase{"OneFrame", {kLimit + 1}},
                      OversizeCase{"Fragments", {kLimit / 2, kLimit / 2, 2}},
                      // Past Beast's default of 16 MiB, within what a broker publish carries.
                      OversizeCase{"BeastDefaultPlusOne", {kLimit + (1u << 20)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkTest, ForwardOfTheLargestBrokerPublishIsRead) {
  LocalServer server;
  Start(FastOptions(server.Port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  // 16 MiB of body, base64 in the record: over Beast's default read limit.
  std::string body(16u << 20, 'a');
  std::string text =
      R"({"id":16,"cloud_id":7,"peer":2,"data":")" + mqlib::utils::Base64Encode(body) + "\"}";
  ASSERT_GT(text.size(), 16u << 20);
  server.Send(text);
  // Read whole and handed to its handler (which, without the service, has no client).
  ASSERT_TRUE(
      logs.WaitForPrefix(R"(process ws msg:{"id":16,"cloud_id":7,"peer":2,"data":"YWFh)", 1, 30s));
  EXPECT_EQ(logs.CountPrefix("drop ws msg of "), 0u);
  EXPECT_EQ(server.Connections(), 1);
}

// ---- a payload cut short by the end of the stream ----

TEST_F(LinkTest, PayloadCutShortIsLoggedBeforeTheReconnection) {
  RawLocalServer raw;
  c = std::make_unique<client>(FastOptions(raw.Port()));
  c->start();
  int first = raw.Accept();
  ASSERT_GE(first, 0);
  c->run();
  ExpectRawGreeting(first);
  ASSERT_TRUE(RawLocalServer::Send(first, LocalServer::FrameHead(0x1, 100) + R"({"id":15)"));
  ::shutdown(first, SHUT_WR);
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  int a = logs.IndexOf("read frame data err unexpected EOF");
  int b = logs.IndexOf(R"(process msg:{"id":15 failed, ret:-1)", a < 0 ? 0 : a);
  int d = logs.IndexOf("new frame reader err EOF, websocket is closed", b < 0 ? 0 : b);
  int e = logs.IndexOf("ws is closed, reinit next second", d < 0 ? 0 : d);
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(d, b);
  EXPECT_GT(e, d);
  EXPECT_TRUE(logs.Has(Level::Info, "read frame data err unexpected EOF"));
  EXPECT_GE(raw.Accept(), 0);
}

// ---- deep JSON ----

TEST_F(LinkTest, DeepJsonIsRefusedAndTheLinkStaysUp) {
  LocalServer server;
  Start(FastOptions(server.Port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  const size_t depth = 200000;
  server.Send(R"({"id":15,"ip":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  server.Send(R"({"id":10,"peer":2})");
  EXPECT_EQ(cloud->NextCall(), "GetNewToken(2)");
  bool found = false;
  for (auto& l : logs.Messages(Level::Warning)) {
    if (l.rfind("json unmarshal ws msg:", 0) == 0) {
      found = true;
      EXPECT_TRUE(l.ends_with("failed, err:exceeded max depth")) << l.substr(l.size() - 80);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(server.Connections(), 1);
}

// ---- the UUID becomes part of topics ----

struct UUIDCase {
  std::string name;
  std::string json;  // the uuid as JSON text
  std::string uuid;  // as decoded
};

class BadUUIDTest : public LinkTest, public ::testing::WithParamInterface<UUIDCase> {};

TEST_P(BadUUIDTest, IsRefusedAndLoggedEscaped) {
  LocalServer server;
  Start(FastOptions(server.Port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  server.Send(R"({"id":5,"uuid":)" + GetParam().json + R"(,"version":"1.0\n2027-01-05 fake"})");
  ASSERT_TRUE(logs.WaitForPrefix("process msg:"));
  EXPECT_EQ(logs.Count(fmt::format(
                "refuse server info with uuid:{}, version:{}: the uuid holds a topic wildcard, "
                "'/' or a control character",
                mqlib::utils::PrintableForLog(GetParam().uuid),
                mqlib::utils::PrintableForLog("1.0\n2027-01-05 fake"))),
            1u);
  // Nothing reached the cloud side.
  EXPECT_EQ(cloud->NextCall(100ms), "");
  for (auto& l : logs.Messages()) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  server.Send(R"({"id":5,"uuid":"u-1","version":"1.0"})");
  EXPECT_EQ(cloud->NextCall(), "SchoolInfoChanged(u-1,1.0)");
}

INSTANTIATE_TEST_SUITE_P(UUIDs, BadUUIDTest,
                         ::testing::Values(UUIDCase{"Slash", R"("a/b")", "a/b"},
                                           UUIDCase{"Hash", R"("a#")", "a#"},
                                           UUIDCase{"Plus", R"("+")", "+"},
                                           UUIDCase{"Newline", R"("u\n1")", "u\n1"},
                                           UUIDCase{"Control", R"("u\u0001")", "u\x01"},
                                           UUIDCase{"Delete", R"("u\u007f")", "u\x7f"}),
                         [](const auto& info) { return info.param.name; });

// ---- the outbound queue at its bounds, on the test thread's own I/O context ----

class QueueTest : public LinkTest {
 protected:
  void TearDown() override {
    if (c) c->stop();
    Run(50ms);
    c.reset();
    proxy::manager::ResetServices();
  }
  // Runs the context until `done` (bounded).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.restart();
      ioc.run_for(2ms);
    }
    return true;
  }
  void Run(std::chrono::milliseconds d) {
    ioc.restart();
    ioc.run_for(d);
  }
  // Connects on `ioc` and writes the greeting.
  void Connect() {
    c = std::make_unique<client>(FastOptions(server.Port()), ioc.get_executor());
    c->start();
    c->run();
    ASSERT_TRUE(RunUntil([&] { return server.PendingMessages() >= 3; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  }
  proxy::utils::RetCode Request(ws_msg::PeerType peer, int n) {
    auto m = ws_msg::NewCloudRequestMsg(30);
    m.Peer = peer;
    m.Data = std::to_string(n);
    return c->sendToMsgChan(m);
  }

  net::io_context ioc;  // before the client: outlives it
  LocalServer server;
};

TEST_F(QueueTest, FullIsFortyQueuedAndNotHandedToTheSocket) {
  Connect();
  // The context does not run: nothing is handed to the socket meanwhile.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Request(ws_msg::PeerCloud, i), proxy::utils::ReturnOk);
  for (int i = 20; i < 40; ++i) ASSERT_EQ(Request(ws_msg::PeerGroup, i), proxy::utils::ReturnOk);
  EXPECT_EQ(c->queued(), 40u);
  // The 41st request is refused at once, with the bound named...
  EXPECT_EQ(Request(ws_msg::PeerCloud, 40), proxy::utils::ReturnError);
  EXPECT_EQ(logs.CountPrefix("local link queue is full: the queue (40 of 40 messages, "), 1u);
  // ...but the state of each peer is kept for when there is room.
  c->updateCloudInfo(ws_msg::PeerCloud, "old", ws_msg::Reconnect);
  c->updateCloudInfo(ws_msg::PeerCloud, "tok", ws_msg::ConnectSuccess);
  c->sendDisconnect(ws_msg::PeerGroup);
  auto list = ws_msg::NewCommonConfigList(ws_msg::IDEnvList);
  list.Data = "env";
  EXPECT_EQ(c->sendToMsgChan(list), proxy::utils::ReturnOk);
  EXPECT_EQ(c->queued(), 43u);
  EXPECT_EQ(logs.CountPrefix("local link queue is full"), 1u);
  ASSERT_TRUE(RunUntil([&] { return server.PendingMessages() >= 43; }));
  for (int i = 0; i < 40; ++i) {
    auto m = server.NextMessage();
    ASSERT_TRUE(m);
    ws_msg::CloudRequestMsg r;
    ASSERT_FALSE(r.UnPackMessage(m->text)) << m->text;
    EXPECT_EQ(r.Data, std::to_string(i));
  }
  // The kept ones follow in the order they came, the newest state of each peer only.
  EXPECT_EQ(server.NextMessage()->text, R"({"id":9,"token":"tok","state":2})");
  EXPECT_EQ(server.NextMessage()->text, R"({"id":18,"cloud_state":0,"token":""})");
  EXPECT_EQ(server.NextMessage()->text, R"({"id":12,"data":"ZW52"})");
  EXPECT_FALSE(server.NextMessage(100ms));
}

TEST_F(QueueTest, OnePeerCannotTakeTheWholeQueue) {
  Connect();
  for (int i = 0; i < 32; ++i) ASSERT_EQ(Request(ws_msg::PeerGroup, i), proxy::utils::ReturnOk);
  EXPECT_EQ(Request(ws_msg::PeerGroup, 32), proxy::utils::ReturnError);
  EXPECT_EQ(logs.CountPrefix("local link queue is full: the share of peer 1 (32 of 32 messages, "),
            1u);
  // The other peer still has room.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Request(ws_msg::PeerCloud, i), proxy::utils::ReturnOk);
  EXPECT_EQ(Request(ws_msg::PeerCloud, 8), proxy::utils::ReturnError);
  ASSERT_TRUE(RunUntil([&] { return server.PendingMessages() >= 40; }));
  // Once written, the share is free again.
  EXPECT_EQ(Request(ws_msg::PeerGroup, 33), proxy::utils::ReturnOk);
}

// ---- health: a writer that makes no progress ----

TEST_F(LinkTest, StalledWriterReportsTheLinkDownUntilAWriteCompletes) {
  LocalServer server;
  auto o = FastOptions(server.Port());
  o.writeStall = 100ms;
  Start(o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextMessage());
  EXPECT_TRUE(c->linkUp());
  EXPECT_TRUE(mqlib::metrics::LocalLinkUp());
  server.PauseReading();
  auto big = ws_msg::NewCloudRequestMsg(30);
  big.Peer = ws_msg::PeerCloud;
  big.Data.assign(1 << 20, 'x');
  const int n = 12;
  for (int i = 0; i < n; ++i) ASSERT_EQ(c->sendToMsgChan(big), proxy::utils::ReturnOk);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c->linkUp() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(c->linkUp());
  EXPECT_TRUE(c->connected());
  EXPECT_FALSE(mqlib::metrics::LocalLinkUp());
  // The watchdog's probe is answered only once the link moves again.
  mqlib::utils::Chan<int> acked(1);
  c->probe([&acked] { acked.TryPut(1); });
  EXPECT_FALSE(acked.GetFor(200ms));
  server.ResumeReading();
  EXPECT_TRUE(acked.GetFor(20s));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(server.NextMessage(30s));
  EXPECT_TRUE(c->linkUp());
  EXPECT_TRUE(mqlib::metrics::LocalLinkUp());
}

}  // namespace
}  // namespace testws
