// The wire layer: payload heads, sequence numbers, JSON bodies.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "lib/mq/payload.h"
#include "lib/mq/sequence.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/log.h"

namespace {

using namespace mqlib;

// Reading a head does not touch the body: the time must not grow with the body size.
void BM_UnPackHexResponse(benchmark::State& state) {
  // The head is eight characters, so Arg(16) makes a 24-byte message. After unPack, p.data points
  // into msg rather than holding a copy, so msg must outlive every use of p.data.
  std::string msg = "04abcd09" + std::string(static_cast<size_t>(state.range(0)), 'x');
  mq::payload p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.unPack(msg));
    benchmark::DoNotOptimize(p.data);
  }
}
BENCHMARK(BM_UnPackHexResponse)->Arg(16)->Arg(1 << 20);

void BM_UnPackRawRequest(benchmark::State& state) {
  // Here the head is three raw bytes, giving 19 bytes for Arg(16). None of them is zero, which
  // matters because the literal is converted as a C string and would be cut at a zero byte.
  std::string msg = "\x06\x01\x02" + std::string(static_cast<size_t>(state.range(0)), 'x');
  mq::payload p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.unPack(msg));
    benchmark::DoNotOptimize(p.data);
  }
}
BENCHMARK(BM_UnPackRawRequest)->Arg(16)->Arg(1 << 20);

void BM_Pack(benchmark::State& state) {
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  mq::payload p = mq::newResponsePayload(0, 258);
  for (auto _ : state) benchmark::DoNotOptimize(p.pack(body));
  // Only body bytes count towards the throughput; the head that pack adds is left out.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Pack)->Arg(16)->Arg(1024)->Arg(1 << 20);

// One pool serves all benchmark threads. The static initializer runs once even if two threads
// arrive together, and the pool is never deleted, so no destructor runs at exit.
mq::sequence& Pool() {
  static mq::sequence* pool = [] {
    // This level applies to the whole process and is set before init, so it already holds while
    // the pool is filled.
    log::SetLevel(log::Level::Warning);
    auto* s = new mq::sequence();
    s->init(1000, 0);
    return s;
  }();
  return *pool;
}

void BM_GetFreeSeqID(benchmark::State& state) {
  // Fetching the pool before the loop keeps its one-time setup out of the measurement.
  mq::sequence& pool = Pool();
  for (auto _ : state) {
    uint16_t id = 0;
    if (pool.getSeqID(false, id)) state.SkipWithError("pool exhausted");
    // Returning the number in the same iteration means each thread holds at most one at a time,
    // however long the run.
    pool.freeSeqID(id);
  }
}
BENCHMARK(BM_GetFreeSeqID);
// With two threads, wall-clock time also counts any waiting for the other thread, which CPU time
// would miss.
BENCHMARK(BM_GetFreeSeqID)->Threads(2)->UseRealTime();

school::Status SampleStatus() {
  school::Status s = school::NewNodeStatus("6f1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
  s.ClientID = 7;
  s.BrokerIP = "tcps://mq.example.org:1884";
  s.Info.ClientType = mq::SchoolClient;
  s.Info.ClientName = "school";
  s.Info.MacAddr = {"02:42:ac:11:00:02", "00:1a:2b:3c:4d:5e"};
  s.Info.MacAddrPresent = true;
  s.Info.IPAddr = {"192.168.1.20", "fe80::42:acff:fe11:2"};
  s.Info.IPAddrPresent = true;
  s.Info.Protocol = 1;
  s.Info.Version = "1.3.6";
  return s;
}

void BM_StatusEncode(benchmark::State& state) {
  school::Status s = SampleStatus();
  std::string out;
  for (auto _ : state) {
    s.PackMessage(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatusEncode);

void BM_StatusDecode(benchmark::State& state) {
  std::string body;
  SampleStatus().PackMessage(body);
  for (auto _ : state) {
    // A fresh record per iteration keeps values of the previous decode out, so its construction
    // and destruction are timed too.
    school::Status s;
    benchmark::DoNotOptimize(s.UnPackMessage(body));
  }
}
BENCHMARK(BM_StatusDecode);

const char kHTTPRequest[] =
    R"({"method":"POST","token":"eyJhbGciOiJIUzI1NiJ9.abcdefghijklmnop","path":"/device/list?page=2",)"
    R"("headers":{"Content-Type":"application/json","X-Trace":"a1b2"},)"
    R"("data":{"filter":{"room":"A-101","type":["projector","sensor"]},"page":2,"size":50,"asc":true}})";

void BM_HTTPRequestDecode(benchmark::State& state) {
  for (auto _ : state) {
    school::HTTPRequest r;
    benchmark::DoNotOptimize(r.UnPackMessage(kHTTPRequest));
  }
}
BENCHMARK(BM_HTTPRequestDecode);

void BM_HTTPRequestEncode(benchmark::State& state) {
  school::HTTPRequest r;
  // Decoding once, untimed, gives the encoder a record filled as the reader fills it.
  r.UnPackMessage(kHTTPRequest);
  std::string out;
  for (auto _ : state) {
    r.PackMessage(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HTTPRequestEncode);

}  // namespace
