#include "proxy/configure/check.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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
    // A record where the file holds something else: say what is expected.
    static constexpr std::string_view kRecord = " into configure.";
    if (e.text.find(kRecord) == std::string::npos || e.text.find(" !!map") != std::string::npos)
      continue;
    if (e.key == "(document)") {
      if (seen.insert({e.key, "mapping"}).second)
        out.push_back({true, e.key,
                       "the file is no mapping of keys: write one \"key: value\" per line, "
                       "such as \"log_level: info\""});
    } else if (seen.insert({e.key, "mapping"}).second) {
      out.push_back({true, e.key,
                     "this key holds keys of its own: write each as \"key: value\" on a line "
                     "of its own below it, indented"});
    }
  }
}

bool knownLevel(std::string_view name) {
  // Compares a lower-case copy, so "WARN" matches "warn"; an empty name matches nothing. The
  // unsigned char parameter matters because std::tolower is undefined for negative values.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kLevels[] = {"panic",   "fatal", "error", "warn",
                                                 "warning", "info",  "debug", "trace"};
  return std::find(std::begin(kLevels), std::end(kLevels), lower) != std::end(kLevels);
}

}  // namespace

std::vector<ConfigProblem> CheckLoadedValues(const mqlib::configure::ServerCfg& libCfg,
                                             const ServerCfg& proxyCfg,
                                             const ValueCheckOptions& opts) {
  const std::string& caFile = libCfg.CloudServer.BrokerCaFile;
  const std::string& password = libCfg.CloudServer.BrokerPassword;
  const std::string& requestSalt = libCfg.CloudServer.LbRequestSalt;
  const std::string& responseSalt = libCfg.CloudServer.LbResponseSalt;
  const int64_t pprofPort = proxyCfg.PProfPort;
  std::vector<ConfigProblem> out;
  const std::string shownCa = mqlib::utils::PrintableForLog(caFile);
  if (caFile.empty()) {
    out.push_back({true, "cloud_server.broker_ca_file",
                   "empty: give the path of the brokers' CA certificate (a PEM file)"});
  } else if (FILE* f = std::fopen(caFile.c_str(), "re"); !f) {
    out.push_back({true, "cloud_server.broker_ca_file",
                   fmt::format("{} unusable: {}; give the path of the brokers' CA certificate "
                               "(a PEM file)",
                               shownCa, mqlib::utils::SysError(errno).Text())});
  } else {
    std::fclose(f);
    std::string why;
    if (!mqlib::mq::LoadableCA(caFile, why)) {
      std::string text = fmt::format(
          "{} unusable: it holds no PEM certificate; give the brokers' CA certificate in PEM "
          "form (text from \"-----BEGIN CERTIFICATE-----\" to \"-----END CERTIFICATE-----\")",
          shownCa);
      // The TLS library's own words only when asked for.
      if (opts.verbose) text += " (" + why + ")";
      out.push_back({true, "cloud_server.broker_ca_file", std::move(text)});
    }
  }
  auto secret = [&](const std::string& value, const char* name) {
    if (!value.empty()) return;
    const std::string key = std::string("cloud_server.") + name;
    std::string text;
    if (!opts.present) {
      text = "missing or empty: the daemon cannot reach the cloud without it; give it its value";
    } else if (opts.present(key)) {
      text = "empty: the daemon cannot reach the cloud without it; give it its value";
    } else {
      text = fmt::format(
          "missing: the daemon cannot reach the cloud without it; add \"{}: VALUE\" under "
          "cloud_server",
          name);
    }
    out.push_back({true, key, std::move(text)});
  };
  secret(password, "broker_password");
  secret(requestSalt, "lb_request_salt");
  secret(responseSalt, "lb_response_salt");
  if (pprofPort < 0 || pprofPort > 65535) {
    out.push_back(
        {false, "pprof_port",
         fmt::format("{} is no port, the diagnostics listener will not start", pprofPort)});
  }
  return out;
}

std::vector<ConfigProblem> CheckWriteBack(const ServerCfg& cfg) {
  std::vector<ConfigProblem> out;
  std::string written;
  if (auto err = Encode(cfg, written)) {
    out.push_back({true, "config_file",
                   "start-up could not write the file back (" + err.Text() +
                       "): change the values it names"});
    return out;
  }
  // The library record is read from the file as written back.
  mqlib::configure::ServerCfg lib;
  if (auto err = mqlib::configure::Decode(written, lib)) {
    out.push_back(
        {true, "config_file",
         "the file as start-up writes it back could not be read again (" + err.Text() + ")"});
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

std::vector<ConfigProblem> CheckConfigFile(const std::string& path, bool verbose) {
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

  // Start-up stops at a value of the proxy record that does not fit: nothing after that
  // step (the write-back, the values' use) would be reached.
  if (!proxyErrors.empty()) return out;
  if (out.empty()) {
    auto back = CheckWriteBack(proxyCfg);
    out.insert(out.end(), back.begin(), back.end());
  }

  // Which keys the file holds, to tell a key that is missing from one left empty.
  YAML::Node root;
  if (mqlib::configure::LoadYaml(text, root)) root.reset();
  ValueCheckOptions opts;
  opts.verbose = verbose;
  opts.present = [&root](const std::string& key) {
    // Nodes are rebound with reset(): assigning one node to another writes into the tree.
    YAML::Node n;
    n.reset(root);
    size_t from = 0;
    try {
      for (;;) {
        size_t dot = key.find('.', from);
        std::string part = key.substr(from, dot == std::string::npos ? dot : dot - from);
        if (!n.IsMap()) return false;
        bool found = false;
        for (const auto& entry : n) {
          if (entry.first.IsScalar() && entry.first.Scalar() == part) {
            n.reset(entry.second);
            found = true;
            break;
          }
        }
        if (!found) return false;
        if (dot == std::string::npos) return true;
        from = dot + 1;
      }
    } catch (const YAML::Exception&) {
    }
    return false;
  };
  const auto& cs = libCfg.CloudServer;
  auto values = CheckLoadedValues(libCfg, proxyCfg, opts);
  out.insert(out.end(), values.begin(), values.end());
  // Start-up takes such a level for info without a word; the check says so.
  if (!knownLevel(proxyCfg.LogLevel)) {
    out.push_back({false, "log_level",
                   fmt::format("\"{}\" names no level, info is used",
                               mqlib::utils::PrintableForLog(proxyCfg.LogLevel))});
  }
  if (auto p = CheckGroupBrokerPassword(cs.BrokerPassword, cs.GroupBrokerPassword))
    out.push_back(*p);
  return out;
}

std::string FormatProblem(const ConfigProblem& p) {
  return fmt::format("{}: {}: {}", p.error ? "error" : "warning", p.key,
                     mqlib::utils::PrintableForLog(p.text));
}

int RunCheckConfig(const std::string& path, std::string& out, bool verbose) {
  auto problems = CheckConfigFile(path, verbose);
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
