#pragma once
// The commands of orvix-cloudctl, each on one cloud-side connection (mq::CloudConn) to the
// broker: relay, openapi, tunnel, token, status, watch. Each prints its outcome (text or,
// with --json, one JSON object per line) on standard output, errors on standard error, and
// returns the exit status (cli.h).
//
// Signals: main() blocks SIGINT, SIGTERM and SIGHUP in every thread and waits for them on
// a thread of its own. A command that can end cleanly on one (tunnel: close the session;
// watch, status: stop) sets SignalsWanted() and then finds the signal in `signals`;
// otherwise the process ends at once with ExitInterrupted.

#include <atomic>
#include <string>

#include "lib/utils/chan.h"
#include "tools/cloudctl/cli.h"

namespace cloudctl {

std::atomic<bool>& SignalsWanted();

// Runs opts.command; `password` comes from ReadPassword.
int Run(const Options& opts, const std::string& password, utils::Chan<int>& signals);

// The MQTT client ID of a run: "cloudctl-<host>-<pid>-<4 random hex digits>".
std::string MakeClientID();

}  // namespace cloudctl
