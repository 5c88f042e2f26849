// Throughput of the local link's outbound path: messages pushed through sendToMsgChan
// (encoding, the 40-message queue, the session's writer on its strand) to a local server that
// reads as fast as it can, against a bare Beast client writing the same frames to the same
// kind of server in the same run. Loads vary on a shared machine: compare medians of
// interleaved repetitions, e.g.
//   ws_link_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                 --benchmark_report_aggregates_only=true   (one command line)

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"
#include "lib/utils/task.h"
#include "proxy/websocket/client.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Accepts WebSocket connections on 127.0.0.1 and reads every message, counting them.
class SinkServer {
 public:
  SinkServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    Accept();
    task_ = mqlib::utils::Task("bench-sink", [this] { ioc_.run(); });
  }
  ~SinkServer() {
    work_.reset();
    ioc_.stop();
    task_.Join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  uint64_t Count() { return count_.load(); }
  // Waits until `n` messages have been read in all.
  bool WaitCount(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return count_.load() >= n; });
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(SinkServer* s, tcp::socket sock) : srv(s), ws(std::move(sock)) {}
    SinkServer* srv;
    bws::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    void Start() {
      auto self = shared_from_this();
      ws.async_accept([self](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
    void Read() {
      auto self = shared_from_this();
      ws.async_read(buf, [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->buf.consume(self->buf.size());
        self->srv->count_.fetch_add(1);
        { std::lock_guard<std::mutex> lock(self->srv->mutex_); }
        self->srv->cv_.notify_all();
        self->Read();
      });
    }
  };

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->Start();
      Accept();
    });
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{net::make_work_guard(ioc_)};
  tcp::acceptor acceptor_;
  std::atomic<uint64_t> count_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  mqlib::utils::Task task_;
};

constexpr int kBatch = 1000;

mqlib::ws_msg::CloudRequestMsg Message(size_t size) {
  auto m = mqlib::ws_msg::NewCloudRequestMsg(7);
  m.Peer = mqlib::ws_msg::PeerCloud;
  m.Data.assign(size, 'a');
  return m;
}

// Items and bytes of the batches written, for the report.
void CountBatches(benchmark::State& state, size_t frameSize) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(frameSize));
}

// A bare Beast client of the sink on `port`, writing each message as one text frame.
void ConnectBare(bws::stream<beast::tcp_stream>& ws, uint16_t port, bool noDelay) {
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  if (noDelay) beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/wss");
  ws.auto_fragment(false);
  ws.text(true);
}

void BM_SendToMsgChan(benchmark::State& state) {
  mqlib::log::SetLevel(mqlib::log::Level::Warning);
  SinkServer server;
  proxy::websocket::clientOptions o;
  o.port = server.Port();
  proxy::websocket::client c(o);
  c.init();
  c.run();
  uint64_t expected = 3;  // the greeting
  server.WaitCount(expected);
  auto m = Message(static_cast<size_t>(state.range(0)));
  std::string frame;
  m.PackMessage(frame);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // Producers never wait inside the client: one that must not lose its requests waits
      // for room itself (a peer's requests may take kMsgChanPeerCapacity places).
      while (c.queued() >= proxy::websocket::kMsgChanPeerCapacity) std::this_thread::yield();
      c.sendToMsgChan(m);
    }
    expected += kBatch;
    if (!server.WaitCount(expected)) state.SkipWithError("messages lost");
  }
  CountBatches(state, frame.size());
  c.stop();
}

// Second argument 1: with TCP_NODELAY, as our client sets it (Beast's default is without).
void BM_BareBeast(benchmark::State& state) {
  mqlib::log::SetLevel(mqlib::log::Level::Warning);
  SinkServer server;
  net::io_context ioc;
  bws::stream<beast::tcp_stream> ws(ioc);
  ConnectBare(ws, server.Port(), state.range(1) != 0);
  auto m = Message(static_cast<size_t>(state.range(0)));
  std::string frame;
  m.PackMessage(frame);
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ws.write(net::buffer(frame));
    expected += kBatch;
    if (!server.WaitCount(expected)) state.SkipWithError("messages lost");
  }
  CountBatches(state, frame.size());
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// The bare client again, encoding each message as sendToMsgChan does before writing it:
// the difference to BM_SendToMsgChan is what the queue and the session's writer cost.
void BM_BareBeastEncoding(benchmark::State& state) {
  mqlib::log::SetLevel(mqlib::log::Level::Warning);
  SinkServer server;
  net::io_context ioc;
  bws::stream<beast::tcp_stream> ws(ioc);
  ConnectBare(ws, server.Port(), false);
  auto m = Message(static_cast<size_t>(state.range(0)));
  std::string frame;
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      m.PackMessage(frame);
      ws.write(net::buffer(frame));
    }
    expected += kBatch;
    if (!server.WaitCount(expected)) state.SkipWithError("messages lost");
  }
  CountBatches(state, frame.size());
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// The share of encoding in the figures above: PackMessage alone, per batch.
void BM_EncodeOnly(benchmark::State& state) {
  auto m = Message(static_cast<size_t>(state.range(0)));
  std::string frame;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      m.PackMessage(frame);
      benchmark::DoNotOptimize(frame);
    }
  }
  CountBatches(state, frame.size());
}

BENCHMARK(BM_SendToMsgChan)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBeast)
    ->ArgsProduct({{64, 1024, 16384}, {0, 1}})
    ->ArgNames({"size", "nodelay"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBeastEncoding)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOnly)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
