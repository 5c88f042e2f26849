#include "proxy/configure/check.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/configure/config.h"
#include "lib/configure/yaml_fields.h"
#include "lib/mq/tls.h"
#include "lib/utils/text.h"
#include "proxy/configure/config.h"

namespace proxy::configure {

namespace {

// Both records read the same keys where they share them: one line per key and line.
void addKeyErrors(const std::vector<mqlib::configure::KeyError>& errors,
                  std::set<std::pair<std::string, std::string>>& seen,
                  std::vector<ConfigProblem>& out) {
  for (const auto& e : errors) {
    if (!seen.insert({e.key, e.text}).second) continue;
    out.push_back({true, e.key, e.text});
  }
}

bool knownLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kLevels[] = {"panic",   "fatal", "error", "warn",
                                                 "warning", "info",  "debug", "trace"};
  return std::find(std::begin(kLevels), std::end(kLevels), lower) != std::end(kLevels);
}

}  // namespace

std::vector<ConfigProblem> CheckLoadedValues(const std::string& caFile, const std::string& password,
                                             const std::string& requestSalt,
                                             const std::string& responseSalt,
                                             const std::string& logLevel, int64_t pprofPort) {
  std::vector<ConfigProblem> out;
  std::string why;
  if (caFile.empty()) {
    out.push_back({true, "cloud_server.broker_ca_file", "empty"});
  } else if (!mqlib::mq::LoadableCA(caFile, why)) {
    out.push_back({true, "cloud_server.broker_ca_file",
                   fmt::format("{} unusable: {}", mqlib::utils::PrintableForLog(caFile),
                               mqlib::utils::PrintableForLog(why))});
  }
  if (password.empty()) out.push_back({true, "cloud_server.broker_password", "missing"});
  if (requestSalt.empty()) out.push_back({true, "cloud_server.lb_request_salt", "missing"});
  if (responseSalt.empty()) out.push_back({true, "cloud_server.lb_response_salt", "missing"});
  if (!knownLevel(logLevel)) {
    out.push_back({false, "log_level",
                   fmt::format("\"{}\" names no level, info is used",
                               mqlib::utils::PrintableForLog(logLevel))});
  }
  if (pprofPort < 0 || pprofPort > 65535) {
    out.push_back(
        {false, "pprof_port",
         fmt::format("{} is no port, the diagnostics listener will not start", pprofPort)});
  }
  return out;
}

std::optional<ConfigProblem> CheckGroupBrokerPassword(const std::string& brokerPassword,
                                                      const std::string& groupBrokerPassword) {
  if (groupBrokerPassword.empty() || groupBrokerPassword != brokerPassword) return std::nullopt;
  return ConfigProblem{false, "cloud_server.group_broker_password",
                       "the same as cloud_server.broker_password: the group server's broker "
                       "learns the cloud's broker password"};
}

std::vector<ConfigProblem> CheckConfigFile(const std::string& path) {
  std::vector<ConfigProblem> out;
  std::string text;
  if (auto err = mqlib::configure::ReadWholeFile(path, text)) {
    out.push_back({true, "config_file", err.Text()});
    return out;
  }
  // The same decoding as start-up: each record over its defaults, from the same text (the
  // library record is read from the file the proxy record rewrites, which holds the same
  // values for the keys they share).
  ServerCfg proxyCfg;
  mqlib::configure::ServerCfg libCfg;
  std::vector<mqlib::configure::KeyError> proxyErrors, libErrors;
  auto proxyErr = DecodeByKey(text, proxyCfg, proxyErrors);
  auto libErr = mqlib::configure::DecodeByKey(text, libCfg, libErrors);
  if (proxyErr && proxyErrors.empty()) {
    out.push_back({true, "(document)", proxyErr.Text()});  // no YAML at all
    return out;
  }
  std::set<std::pair<std::string, std::string>> seen;
  addKeyErrors(proxyErrors, seen, out);
  addKeyErrors(libErrors, seen, out);
  if (libErr && libErrors.empty()) out.push_back({true, "(document)", libErr.Text()});

  const auto& cs = libCfg.CloudServer;
  auto values = CheckLoadedValues(cs.BrokerCaFile, cs.BrokerPassword, cs.LbRequestSalt,
                                  cs.LbResponseSalt, proxyCfg.LogLevel, proxyCfg.PProfPort);
  out.insert(out.end(), values.begin(), values.end());
  if (auto p = CheckGroupBrokerPassword(cs.BrokerPassword, cs.GroupBrokerPassword))
    out.push_back(*p);
  return out;
}

std::string FormatProblem(const ConfigProblem& p) {
  return fmt::format("{}: {}: {}", p.error ? "error" : "warning", p.key,
                     mqlib::utils::PrintableForLog(p.text));
}

int RunCheckConfig(const std::string& path, std::string& out) {
  auto problems = CheckConfigFile(path);
  size_t errors = 0;
  for (const auto& p : problems) {
    out += FormatProblem(p) + "\n";
    if (p.error) ++errors;
  }
  if (errors == 0) {
    out += fmt::format("{}: ok\n", mqlib::utils::PrintableForLog(path));
    return 0;
  }
  out += fmt::format("{}: {} error(s)\n", mqlib::utils::PrintableForLog(path), errors);
  return 1;
}

}  // namespace proxy::configure
