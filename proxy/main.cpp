// orvix-proxy: the edge proxy daemon. Start-up runs once, in a fixed order, then the main
// task waits forever; the work happens on the services' tasks.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lib/configure/config.h"
#include "lib/mq/sequence.h"
#include "lib/utils/chan.h"
#include "lib/utils/log.h"
#include "lib/utils/pidfile.h"
#include "proxy/cloud/cloud.h"
#include "proxy/cloud/service.h"
#include "proxy/configure/cmdline.h"
#include "proxy/configure/config.h"
#include "proxy/manager/base_info.h"
#include "proxy/manager/manager.h"
#include "proxy/system/utils/debug_listener.h"
#include "proxy/system/utils/fd_limit.h"
#include "proxy/system/utils/sd_notify.h"
#include "proxy/websocket/service.h"

namespace {

constexpr const char* kPidFile = "/var/run/orvix_proxy.pid";

void logInit() {
  mqlib::log::SetLevel(mqlib::log::ParseLevel(proxy::configure::Global().LogLevel));
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Only one instance per machine; nothing else is read or started before this.
  if (auto err = mqlib::utils::CreatePidAndCheck(kPidFile)) {
    mqlib::log::Errorf("proxy start failed, err:{}", err.Text());
    return 0;
  }

  // 2. Command line.
  auto cmd = proxy::configure::ParseCmdLine(argc, argv);
  if (cmd.ExitCode >= 0) {
    std::fputs(cmd.Output.c_str(), stderr);
    return cmd.ExitCode;
  }

  // 3. Both configuration records from the same file (a failure ends the process).
  proxy::configure::Init(cmd.ConfigFile);
  mqlib::configure::Init(cmd.ConfigFile);

  // 4. The messaging library: 1000 sequence numbers, client IDs from 1.
  mqlib::mq::Init(1000, 0);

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

  // 9. Every registered service's Run on a task of its own.
  proxy::manager::RunAllService();

  // 10. Diagnostics listener on loopback.
  proxy::utils::StartDebugListener(proxy::configure::Global().PProfPort,
                                   {proxy::manager::version, proxy::manager::Build});

  // Start-up has finished: tell the service supervisor (nothing happens without one), and
  // feed its watchdog while the local link's I/O task and reader loop and every cloud
  // client's event loop still turn.
  proxy::utils::NotifyReady();
  auto link = proxy::websocket::gService->getWSClient();
  auto cloud = proxy::cloud::gService;
  auto watchdog = proxy::utils::StartWatchdog({
      [link](std::function<void()> ack) { link->postToIO(std::move(ack)); },
      [link](std::function<void()> ack) {
        if (link->readerAlive()) ack();
      },
      [cloud](std::function<void()> ack) { cloud->probeLoops(std::move(ack)); },
  });

  // 11. Wait forever.
  mqlib::utils::Chan<int> forever(0);
  forever.Get();
  return 0;
}
