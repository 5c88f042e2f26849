#pragma once
// `orvix-proxy -check_config`: the configuration file read and validated the way start-up
// reads it (both records from the same text, with their defaults), without writing anything
// back (the write-back runs in memory only) and without the single-instance lock, so it can be run
// beside the running daemon before a restart.
//
// Errors (what start-up refuses, or what leaves the daemon unable to reach the cloud): the
// file unreadable; text that is no YAML; a value that does not fit its key's type; the
// broker CA file unreadable or holding no PEM certificate; the broker password or a
// load-balancer salt missing. Warnings (start-up carries on): a log_level that names no
// level, a pprof_port outside 0..65535.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/configure/config.h"
#include "proxy/configure/config.h"

namespace proxy::configure {

struct ConfigProblem {
  bool error = true;  // false: a warning
  std::string key;    // "cloud_server.broker_ca_file"; "config_file" for the file itself
  std::string text;
};

// The problems of the configuration file at `path`, in file order where there is one.
// `verbose` adds the libraries' own words (the TLS library's reason for a CA file).
std::vector<ConfigProblem> CheckConfigFile(const std::string& path, bool verbose = false);

struct ValueCheckOptions {
  bool verbose = false;  // the libraries' own words too
  // Whether the file holds a key ("cloud_server.broker_password"), to tell a key that is
  // missing from one left empty; unset when that is not known (start-up).
  std::function<bool(const std::string&)> present;
};
// The problems of the decoded records' values (the library record's CA file and secrets,
// the proxy record's port): what start-up warns about once the file has been loaded. A
// log_level that names no level is not among them: start-up takes it for info without a
// word; only the check warns about it.
std::vector<ConfigProblem> CheckLoadedValues(const mqlib::configure::ServerCfg& libCfg,
                                             const ServerCfg& proxyCfg,
                                             const ValueCheckOptions& opts = {});
// What start-up's write-back of the proxy record would meet, done in memory: the record
// encoded as it would be written, and the library record read from that text.
std::vector<ConfigProblem> CheckWriteBack(const ServerCfg& cfg);
// A warning when the group server's broker password is set and equals the cloud's broker
// password (the group server's broker would learn the cloud's credential); nothing else.
std::optional<ConfigProblem> CheckGroupBrokerPassword(const std::string& brokerPassword,
                                                      const std::string& groupBrokerPassword);
// One line per problem: "error: KEY: TEXT" or "warning: KEY: TEXT".
std::string FormatProblem(const ConfigProblem& p);

// Runs the check, writes one line per problem (and a closing verdict) to `out`; 0 when
// start-up would accept the file and the daemon could use it, 1 otherwise.
int RunCheckConfig(const std::string& path, std::string& out, bool verbose = false);

}  // namespace proxy::configure
