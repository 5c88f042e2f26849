#pragma once
// `orvix-proxy -check_config`: the configuration file read and validated the way start-up
// reads it (both records from the same text, with their defaults), without writing anything
// back and without the single-instance lock, so it can be run beside the running daemon
// before a restart.
//
// Errors (what start-up refuses, or what leaves the daemon unable to reach the cloud): the
// file unreadable; text that is no YAML; a value that does not fit its key's type; the
// broker CA file unreadable or holding no PEM certificate; the broker password or a
// load-balancer salt missing. Warnings (start-up carries on): a log_level that names no
// level, a pprof_port outside 0..65535.

#include <optional>
#include <string>
#include <vector>

namespace proxy::configure {

struct ConfigProblem {
  bool error = true;  // false: a warning
  std::string key;    // "cloud_server.broker_ca_file"; "config_file" for the file itself
  std::string text;
};

// The problems of the configuration file at `path`, in file order where there is one.
std::vector<ConfigProblem> CheckConfigFile(const std::string& path);
// The problems of the decoded records' values (CA file, secrets, level, port): what
// start-up warns about once the file has been loaded.
std::vector<ConfigProblem> CheckLoadedValues(const std::string& caFile, const std::string& password,
                                             const std::string& requestSalt,
                                             const std::string& responseSalt,
                                             const std::string& logLevel, int64_t pprofPort);
// A warning when the group server's broker password is set and equals the cloud's broker
// password (the group server's broker would learn the cloud's credential); nothing else.
std::optional<ConfigProblem> CheckGroupBrokerPassword(const std::string& brokerPassword,
                                                      const std::string& groupBrokerPassword);
// One line per problem: "error: KEY: TEXT" or "warning: KEY: TEXT".
std::string FormatProblem(const ConfigProblem& p);

// Runs the check, writes one line per problem (and a closing verdict) to `out`; 0 when
// start-up would accept the file and the daemon could use it, 1 otherwise.
int RunCheckConfig(const std::string& path, std::string& out);

}  // namespace proxy::configure
