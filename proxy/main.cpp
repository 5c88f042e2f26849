// orvix-proxy: the edge proxy daemon. Start-up runs once, in a fixed order, then the main
// task waits forever; the work happens on the services' tasks.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/configure/config.h"
#include "lib/mq/sequence.h"
#include "lib/utils/chan.h"
#include "lib/utils/http_pool.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/mem_trim.h"
#include "lib/utils/metrics.h"
#include "lib/utils/pidfile.h"
#include "proxy/cloud/cloud.h"
#include "proxy/cloud/relay.h"
#include "proxy/cloud/service.h"
#include "proxy/configure/check.h"
#include "proxy/configure/cmdline.h"
#include "proxy/configure/config.h"
#include "proxy/manager/base_info.h"
#include "proxy/manager/manager.h"
#include "proxy/manager/status.h"
#include "proxy/system/utils/debug_listener.h"
#include "proxy/system/utils/fd_limit.h"
#include "proxy/system/utils/sd_notify.h"
#include "proxy/websocket/service.h"

namespace {

constexpr const char* kPidFile = "/var/run/orvix_proxy.pid";

void logInit() {
  mqlib::log::SetLevel(mqlib::log::ParseLevel(proxy::configure::Global().LogLevel));
  mqlib::log::LimitRepeats(mqlib::log::kRepeatsPerMinute);  // the journal is an SD card
}

// The liveness rounds, once started (they live as long as the process).
std::atomic<proxy::utils::Watchdog*> gRounds{nullptr};

// What the diagnostics listener's status pages read.
void setStatusSources() {
  namespace status = proxy::manager::status;
  status::Sources s;
  auto link = proxy::websocket::gService->getWSClient();
  // Up only while connected and making progress (a stalled writer reports it down).
  s.localConnected = [link] { return link->linkUp(); };
  s.localQueued = [link] { return static_cast<uint64_t>(link->queued()); };
  s.localQueueCapacity = proxy::websocket::kMsgChanCapacity;
  auto cloud = proxy::cloud::gService;
  s.clouds = [cloud] {
    std::vector<status::CloudView> out;
    for (const auto& c : cloud->clients()) {
      status::CloudView v;
      v.peer = c->peerType;
      v.state = c->curState();
      if (auto mq = c->getMQClient()) {
        v.mqClientID = mq->GetClientID();
        v.broker = mq->GetConfig().Broker;
      }
      v.ip = c->getIP();
      v.hasToken = !c->getToken().empty();
      v.tokenExpire = c->getTokenExpire();
      out.push_back(std::move(v));
    }
    return out;
  };
  s.live = [] {
    auto* w = gRounds.load();
    return w ? w->Live() : true;
  };
  s.version = proxy::manager::version;
  status::SetSources(std::move(s));
  status::SetTunnelStateProvider([cloud] {
    std::vector<status::TunnelView> out;
    for (const auto& c : cloud->clients()) c->tunnelViews(out);
    return out;
  });
  status::SetDispatchStateProvider([cloud] { return cloud->dispatchViews(); });
}

std::vector<proxy::utils::ExtraPage> statusPages() {
  namespace status = proxy::manager::status;
  auto wrap = [](status::Page (*make)()) {
    return [make] {
      status::Page p = make();
      return proxy::utils::PageResult{p.status, std::move(p.contentType), std::move(p.body)};
    };
  };
  return {
      {"/ready", "200 when the local link is up and every cloud client is online, else 503",
       wrap(status::ReadyPage)},
      {"/live", "200 while every loop answered the last liveness round", wrap(status::LivePage)},
      {"/metrics", "Prometheus text", wrap(status::MetricsPage)},
      {"/debug/state", "cloud clients, tunnels, local link and queues (JSON)",
       wrap(status::StatePage)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  mqlib::utils::TuneAllocator();  // before any thread: a burst's memory is given back
  // What ends at the command line is no start: the usage (-h, -help, --help, or after a bad
  // option) and -check_config take no pid file and write nothing, whatever runs beside them.
  auto cmd = proxy::configure::ParseCmdLine(argc, argv);
  if (cmd.ExitCode >= 0) {
    std::fputs(cmd.Output.c_str(), stderr);
    return cmd.ExitCode;
  }
  if (cmd.CheckConfig) {
    std::string out;
    int rc = proxy::configure::RunCheckConfig(cmd.ConfigFile, out, cmd.Verbose);
    std::fputs(out.c_str(), stdout);
    return rc;
  }

  // 1. Only one instance per machine; nothing of the start is read or started before this.
  if (auto err = mqlib::utils::CreatePidAndCheck(kPidFile)) {
    mqlib::log::Errorf("proxy start failed, err:{}", err.Text());
    return 0;
  }

  // 2. The command line has been read above.

  // 3. Both configuration records from the same file (a failure ends the process).
  proxy::configure::Init(cmd.ConfigFile);
  mqlib::configure::Init(cmd.ConfigFile);
  for (const auto& p : proxy::configure::CheckLoadedValues(mqlib::configure::Global(),
                                                           proxy::configure::Global())) {
    mqlib::log::Warnf("config {}", proxy::configure::FormatProblem(p));
  }
  mqlib::metrics::SetBuildInfo(proxy::manager::version, proxy::manager::Build);

  // 4. The messaging library: 1000 sequence numbers, client IDs from 1; its load-balancer
  // exchanges share the relays' HTTP worker.
  mqlib::mq::Init(1000, 0);
  mqlib::utils::SetSharedHttpPool(proxy::cloud::gHTTPClientPool());

  // 5. Logger threshold.
  logInit();
  // Room for a socket per relay and tunnel session in flight.
  proxy::utils::RaiseOpenFileLimit();

  // 6. Cloud service; 7. local link service (returns once the local server is reached).
  proxy::cloud::Initialize(proxy::manager::version);
  proxy::websocket::Initialize();

  // 8. Version line.
  mqlib::log::Infof("proxy version:{}, buildTime:{}", proxy::manager::version,
                    mqlib::log::FormatLocalTime(std::atoll(proxy::manager::Build)));

  // 9. Every registered service's Run (each returns at once).
  proxy::manager::RunAllService();

  // 10. Diagnostics listener on loopback.
  setStatusSources();
  proxy::utils::StartDebugListener(proxy::configure::Global().PProfPort,
                                   {proxy::manager::version, proxy::manager::Build}, statusPages());

  // Start-up has finished: tell the service supervisor (nothing happens without one), and
  // feed its watchdog while the local link's session runs and makes progress (its strand
  // answers, and no write is stuck) and every cloud client's event loop still turns.
  proxy::utils::NotifyReady();
  auto link = proxy::websocket::gService->getWSClient();
  auto cloud = proxy::cloud::gService;
  auto watchdog = proxy::utils::StartLivenessRounds(
      mqlib::utils::IO().get_executor(),
      {
          [link](std::function<void()> ack) { link->probe(std::move(ack)); },
          [cloud](std::function<void()> ack) { cloud->probeLoops(std::move(ack)); },
      });

  gRounds = watchdog.get();

  // 11. Wait forever.
  mqlib::utils::Chan<int> forever(0);
  forever.Get();
  return 0;
}
