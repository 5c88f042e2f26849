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
// back, whatever happened. They run on the service's command workers (mq_msg.cpp says
// which): the token push and the lists on the local one, in arrival order, since they go
// to the local server; node status and leaving the broker on the broker one; the upgrade
// on its own, one at a time.
//
// Self-upgrade: a run refreshes the package index and installs the package. A new version
// ends the process (status 2) for the service supervisor to start the new one; "already
// the newest version" ends the run. A failed attempt is tried again after 2 x n seconds
// (n = 1 .. 9), at most ten attempts in all. The first attempt runs on the upgrade worker;
// a wait is a one-shot timer on the process's timer task, whose callback starts the next
// attempt on a task of the upgrader's own. Runs are independent of each other: the
// upgrader only keeps their pending timers and tasks, under its lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/utils/task.h"
#include "lib/utils/timer.h"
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
    std::function<mqlib::utils::Timer::Duration(int n)> wait;
    // A new version is installed: logs at panic level, which ends the process with status 2.
    std::function<void(const std::string& out)> restart;
  };
  static Deps DefaultDeps();

  // `version` is the proxy's own, for the log.
  explicit upgrader(std::string version, Deps deps = DefaultDeps());
  // Cancels the pending waits and waits for the attempts that are running.
  ~upgrader();
  upgrader(const upgrader&) = delete;
  upgrader& operator=(const upgrader&) = delete;

  // One attempt of a run (`count` 0 .. 9); a failed one schedules the next.
  void upgradeMyselfNow(int count);

  // Waits pending and attempts running on the upgrader's tasks.
  size_t pending();

 private:
  void retry(int next);
  void dropTimer(uint64_t key);

  const std::string version_;
  const Deps deps_;

  std::mutex mu_;  // guards the fields below; never held while a timer is destroyed
  bool closing_ = false;
  uint64_t nextKey_ = 0;
  std::map<uint64_t, std::unique_ptr<mqlib::utils::Timer>> timers_;
  std::atomic<size_t> running_{0};
  mqlib::utils::TaskGroup tasks_;  // declared last: joined first
};

// The upgrader that upgradeProcess uses: made on first use with `version` and the
// product's settings; it lives as long as the process (a run may be waiting for its next
// attempt when everything else ends). Tests put their own in place (or none: reset).
std::shared_ptr<upgrader> processUpgrader(const std::string& version);
void setProcessUpgrader(std::shared_ptr<upgrader> u);

}  // namespace proxy::cloud
