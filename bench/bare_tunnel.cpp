// The thinnest WebSocket tunnel from the broker to the local tunnel endpoint, with the same
// libraries as the daemon and nothing else: the floor of bench/ws_tunnel_bench.py.
//
//   ORVIX_BENCH_PASSWORD=... bare_tunnel ssl://localhost:1884 CA.pem UUID [PORT]
//
// One Paho C MQTTAsync client (MQTT 5, TLS verified against CA.pem like the daemon's broker
// connection, TCP_NODELAY, user "web") subscribes s/i/UUID/+ at QoS 1. A connect request (6)
// is answered at once (7, code 0) and opens one Beast WebSocket connection to
// ws://127.0.0.1:PORT/wss (18081 unless given) whose first text frame is the connect body;
// each text message (10) is written as it arrives; each frame read from the local side is
// published at QoS 1 on the request's Response Topic + "11" behind the messaging library's
// response head, with a Message Expiry of 3 s like the daemon's; a close request (8) is
// answered (9) and closes the connection, and every session's end sends the end notice (9).
// A ping (12) is answered (13). No bounds, no idle check, no logging, no registry, no
// metrics: the cost of the job itself. One I/O thread runs every WebSocket; Paho's receive
// thread hands each message over to it. Prints "ready" once subscribed; runs until its
// input closes.

#include <MQTTAsync.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "lib/mq/managed_conn.h"
#include "lib/mq/payload.h"
#include "lib/mq/tcp_nodelay.h"
#include "lib/mq/tls.h"
#include "lib/protocol/msg/msg.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

MQTTAsync gClient = nullptr;
asio::io_context gIO;
unsigned short gPort = 18081;

void publish(const std::string& topic, uint16_t seq, std::string_view body) {
  std::string data = mqlib::mq::newResponsePayload(mqlib::msg::ReturnSuccess, seq).pack(body);
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = data.data();
  m.payloadlen = static_cast<int>(data.size());
  m.qos = 1;
  MQTTProperty p{};
  p.identifier = MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL;
  p.value.integer4 = 3;
  MQTTProperties_add(&m.properties, &p);
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  if (int rc = MQTTAsync_sendMessage(gClient, topic.c_str(), &m, &o)) {
    std::fprintf(stderr, "bare_tunnel: publish failed (rc %d)\n", rc);
  }
  MQTTProperties_free(&m.properties);
}

struct session;
std::map<std::string, std::shared_ptr<session>> gSessions;  // I/O thread only

// One tunnel session: its local WebSocket and the texts waiting to be written to it.
struct session : std::enable_shared_from_this<session> {
  std::string key, rt;
  uint16_t seq = 0;
  ws::stream<beast::tcp_stream> ws{gIO};
  beast::flat_buffer in;
  std::deque<std::string> out;
  bool open = false, writing = false, ended = false;

  void start() {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), gPort), [self](beast::error_code ec) {
          if (ec) return self->end();
          beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true));
          std::string origin = "http://127.0.0.1:" + std::to_string(gPort) + "/wss";
          self->ws.set_option(ws::stream_base::decorator(
              [origin](ws::request_type& r) { r.set(beast::http::field::origin, origin); }));
          self->ws.async_handshake("127.0.0.1:" + std::to_string(gPort), "/wss",
                                   [self](beast::error_code ec2) {
                                     if (ec2) return self->end();
                                     self->open = true;
                                     self->ws.text(true);
                                     self->write();
                                     self->read();
                                   });
        });
  }

  void send(std::string text) {
    out.push_back(std::move(text));
    write();
  }

  void write() {
    if (!open || writing || out.empty()) return;
    writing = true;
    auto self = shared_from_this();
    ws.async_write(asio::buffer(out.front()), [self](beast::error_code ec, size_t) {
      self->writing = false;
      self->out.pop_front();
      if (ec) return self->end();
      self->write();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws.async_read(in, [self](beast::error_code ec, size_t) {
      if (ec) return self->end();
      auto d = self->in.cdata();
      publish(self->rt + "11", self->seq,
              std::string_view(static_cast<const char*>(d.data()), d.size()));
      self->in.consume(self->in.size());
      self->read();
    });
  }

  // Closes the local side (a close frame, bounded by Beast's own time-out) and sends the
  // end notice; once.
  void close() {
    if (ended) return;
    if (!open) return end();
    auto self = shared_from_this();
    ws.set_option(
        ws::stream_base::timeout{std::chrono::seconds(5), std::chrono::seconds(2), false});
    ws.async_close(ws::close_code::normal, [self](beast::error_code) { self->end(); });
  }

  void end() {
    if (ended) return;
    ended = true;
    open = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    publish(rt + "9", seq, {});
    auto it = gSessions.find(key);
    if (it != gSessions.end() && it->second.get() == this) gSessions.erase(it);
  }
};

// On the I/O thread: one message from the cloud.
void handle(int id, std::string rt, uint16_t seq, std::string body) {
  std::string key = rt + std::to_string(seq);
  auto it = gSessions.find(key);
  switch (id) {
    case mqlib::msg::IDWSConnect: {
      if (it != gSessions.end()) return;
      auto s = std::make_shared<session>();
      s->key = key;
      s->rt = rt;
      s->seq = seq;
      s->out.push_back(std::move(body));
      gSessions.emplace(key, s);
      publish(rt + "7", seq, {});
      s->start();
      return;
    }
    case mqlib::msg::IDWSTextMsg:
      if (it != gSessions.end()) it->second->send(std::move(body));
      return;
    case mqlib::msg::IDWSPing:
      publish(rt + "13", seq, {});
      return;
    case mqlib::msg::IDWSClose:
      publish(rt + "9", seq, {});
      if (it != gSessions.end()) it->second->close();
      return;
    default:
      return;
  }
}

int arrived(void*, char* topic, int, MQTTAsync_message* m) {
  MQTTProperty* rt = MQTTProperties_getProperty(&m->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC);
  mqlib::mq::payload pl;
  const char* slash = std::strrchr(topic, '/');
  if (rt && slash &&
      !pl.unPack({static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)})) {
    asio::post(gIO, [id = std::atoi(slash + 1),
                     r = std::string(rt->value.data.data, static_cast<size_t>(rt->value.data.len)),
                     seq = pl.seqID, body = std::string(pl.data)]() mutable {
      handle(id, std::move(r), seq, std::move(body));
    });
  }
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 1 ok, -1 failed
  static void success(void* ctx, MQTTAsync_successData5*) { static_cast<waiter*>(ctx)->set(1); }
  static void failure(void* ctx, MQTTAsync_failureData5*) { static_cast<waiter*>(ctx)->set(-1); }
  void set(int v) {
    std::lock_guard<std::mutex> lock(mu);
    state = v;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return state != 0; });
    return state == 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bare_tunnel BROKER_URL CA_FILE UUID [PORT]\n");
    return 2;
  }
  const char* url = argv[1];
  if (argc > 4) gPort = static_cast<unsigned short>(std::atoi(argv[4]));
  const char* password = std::getenv("ORVIX_BENCH_PASSWORD");

  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
  co.maxBufferedMessages = 60000;  // room for every frame not yet written
  if (MQTTAsync_createWithOptions(&gClient, url, "bench-bare-tunnel", MQTTCLIENT_PERSISTENCE_NONE,
                                  nullptr, &co) != MQTTASYNC_SUCCESS) {
    return 1;
  }
  MQTTAsync_setCallbacks(gClient, nullptr, nullptr, &arrived, nullptr);
  auto work = asio::make_work_guard(gIO);
  std::thread io([] { gIO.run(); });

  mqlib::mq::TLSConfig tls;
  tls.TrustStore = argv[2];
  waiter cw;
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer5;
  o.keepAliveInterval = 10;
  o.cleanstart = 1;
  o.username = "web";
  o.password = password ? password : "";
  o.context = &cw;
  o.onSuccess5 = &waiter::success;
  o.onFailure5 = &waiter::failure;
  MQTTAsync_SSLOptions ssl;
  mqlib::mq::ApplyTLS(tls, ssl);
  o.ssl = &ssl;
  if (MQTTAsync_connect(gClient, &o) != MQTTASYNC_SUCCESS || !cw.wait()) {
    std::fprintf(stderr, "bare_tunnel: cannot connect\n");
    return 1;
  }
  mqlib::mq::setTCPNoDelayToPort(mqlib::mq::brokerPort(url));
  std::string filter = std::string("s/i/") + argv[3] + "/+";
  waiter sw;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.context = &sw;
  r.onSuccess5 = &waiter::success;
  r.onFailure5 = &waiter::failure;
  r.subscribeOptions.noLocal = 1;
  if (MQTTAsync_subscribe(gClient, filter.c_str(), 1, &r) != MQTTASYNC_SUCCESS || !sw.wait()) {
    std::fprintf(stderr, "bare_tunnel: cannot subscribe\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (std::fgets(buf, sizeof(buf), stdin)) {
  }
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  MQTTAsync_disconnect(gClient, &d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the DISCONNECT go out
  work.reset();
  gIO.stop();
  io.join();
  MQTTAsync_destroy(&gClient);
  return 0;
}
