#pragma once
// The commands that the peers send to the proxy itself:
//
//   101 IDSchoolToken    tokenInfoProcess         a pushed token for the cloud client
//   102 IDProjectorList  projectorListProcess     to the local server, CommonConfigList 11
//   103 IDEnvList        envListProcess           to the local server, CommonConfigList 12
//   104 IDSensorVendor   sensorVendorListProcess  to the local server, CommonConfigList 13
//   105 IDSupportState   supportStateProcess      to the local server, SupportState 14
//    14 IDGetNodeStatus  getNodeStatusProcess     the retained node status again
//    15 IDUpgrade        upgradeProcess           self-upgrade through apt-get
//   120 IDDeleteSchool   disconnectBrokerProcess  leave this broker
//
// None of them answers: each finishes with a reply that has no body, so nothing is sent
// back, whatever happened. They run on the service's command executors (mq_msg.cpp says
// which): the token push, the lists, node status and leaving the broker on the requesting
// peer's command strand, in arrival order (none of them waits: the lists only queue to the
// local server, node status queues its retained publish, leaving the broker hands the
// DISCONNECT to the library); the upgrade on its own worker, one at a time.
//
// Self-upgrade: a run refreshes the package index and installs the package (assuming yes,
// so that a version with a new dependency installs without a question). A new version ends
// the process (status 2) for the service supervisor to start the new one; "already the
// newest version" ends the run. A failed attempt is tried again after 2 x n seconds (n = 1
// .. 9), at most ten attempts in all.
//
// One run at a time: an upgrade command that finds a run pending (queued, running or
// waiting for its next attempt) is merged into it, so that repeated commands - from either
// peer - never fill the upgrade worker's queue and never crowd another peer's command out.
// The command's handler runs on the receive path and only starts a run; every attempt runs
// on the service's upgrade worker, whose job is to wait for apt-get. A wait between
// attempts is an Asio timer on the daemon's I/O context (lib/utils/io.h) that posts the next
// attempt to that worker: no thread waits out a retry delay.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proxy/cloud/mq_msg.h"
#include "proxy/system/utils/ret_code.h"

namespace proxy::cloud {

void tokenInfoProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void projectorListProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void envListProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void sensorVendorListProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void supportStateProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void getNodeStatusProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void upgradeProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void disconnectBrokerProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);

class upgrader {
 public:
  static constexpr int kAttempts = 10;

  // What an upgrade is made of; the defaults are the product's.
  struct Deps {
    // Runs a program and takes its output (ShellExecWithResult).
    std::function<std::pair<std::string, utils::RetCode>(const std::string& path,
                                                         const std::vector<std::string>& args)>
        exec;
    // The wait before attempt `n` (1 .. 9): 2 x n seconds.
    std::function<std::chrono::steady_clock::duration(int n)> wait;
    // A new version is installed: logs at panic level, which ends the process with status 2.
    std::function<void(const std::string& out)> restart;
    // Runs an attempt on the worker that waits for apt-get (the cloud service's upgrade
    // worker); false when it could not be queued.
    std::function<bool(std::function<void()> attempt)> post;
    // The context of the waits' timers; null: the daemon's (lib/utils/io.h).
    boost::asio::io_context* io = nullptr;
  };
  static Deps DefaultDeps();

  // `version` is the proxy's own, for the log.
  explicit upgrader(std::string version, Deps deps = DefaultDeps());
  // Cancels the pending wait (nothing more is attempted) and waits for an attempt that is
  // running.
  ~upgrader();
  upgrader(const upgrader&) = delete;
  upgrader& operator=(const upgrader&) = delete;

  // An upgrade command: starts a run (its first attempt posted to the worker) unless one is
  // pending, into which it is merged (false). Never waits.
  bool request();
  // One attempt of a run (`count` 0 .. 9), on the caller's thread; a failed one arms the wait
  // for the next.
  void upgradeMyselfNow(int count);

  // 1 while a run is pending (an attempt queued or running, or a wait armed), else 0.
  size_t pending();

  struct state;

 private:
  std::shared_ptr<state> st_;
};

// The upgrader that upgradeProcess uses: made on first use with `version` and the
// product's settings; it lives as long as the process (a run may be waiting for its next
// attempt when everything else ends). Tests put their own in place (or none: reset).
std::shared_ptr<upgrader> processUpgrader(const std::string& version);
void setProcessUpgrader(std::shared_ptr<upgrader> u);

}  // namespace proxy::cloud
