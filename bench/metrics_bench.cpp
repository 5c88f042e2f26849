// The counters on the hot paths: what one relay and one tunnel frame add to the metrics, on
// one thread and on two at once (the receive thread and the HTTP worker update the same
// counters). Compare with the CPU a relay costs in the relay benchmark (BENCHMARKS.md).
#include <benchmark/benchmark.h>

#include "lib/utils/metrics.h"

namespace {

using namespace mqlib;

// Everything one relay updates: the request in, the relay's start and end (in flight, the
// count by code, the latency), the answer out.
void BM_OneRelaysCounters(benchmark::State& state) {
  for (auto _ : state) {
    metrics::PeerMessage(2, metrics::Dir::In, 4);
    metrics::RelayStarted(metrics::RelayKind::Http);
    metrics::RelayDone(metrics::RelayKind::Http, 0, 0.0012);
    metrics::PeerMessage(2, metrics::Dir::Out, 5);
  }
}
BENCHMARK(BM_OneRelaysCounters)->Threads(1)->Threads(2);

// One tunnel frame each way: the message, the frame and its bytes, the unacknowledged gauge.
void BM_OneTunnelFramesCounters(benchmark::State& state) {
  for (auto _ : state) {
    metrics::PeerMessage(2, metrics::Dir::In, 11);
    metrics::TunnelFrame(metrics::Dir::Out, 512);
    metrics::TunnelUnacked(1);
    metrics::TunnelUnacked(-1);
  }
}
BENCHMARK(BM_OneTunnelFramesCounters)->Threads(1)->Threads(2);

}  // namespace
