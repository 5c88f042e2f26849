#pragma once
// The proxy's configuration record, loaded once at start-up and only read afterwards. Its
// keys are the ones the write-back keeps: the library's record reads more (the table at the
// top of lib/configure/config.h), which disappear from the file at the next start. A new
// setting is a field here (with its default, which debian/orvixProxy.yaml must then show too).

#include <cstdint>
#include <string>
#include <vector>

#include "lib/configure/config.h"
#include "lib/utils/error.h"

namespace proxy::configure {

struct CloudServerCfg {
  std::string Host = "cloud.orvix.net";                   // cloud_server.host
  std::string BrokerPassword;                             // cloud_server.broker_password (secret)
  std::string LbRequestSalt;                              // cloud_server.lb_request_salt (secret)
  std::string LbResponseSalt;                             // cloud_server.lb_response_salt (secret)
  std::string BrokerCaFile = "/etc/orvix/broker-ca.pem";  // cloud_server.broker_ca_file
  std::string GroupBrokerPassword;  // cloud_server.group_broker_password (secret)

  bool operator==(const CloudServerCfg&) const = default;
};

struct ServerCfg {
  int64_t PProfPort = 19001;      // pprof_port
  std::string LogLevel = "info";  // log_level
  std::string Lang = "zh";        // lang
  CloudServerCfg CloudServer;     // cloud_server

  bool operator==(const ServerCfg&) const = default;
};

// The process-wide record (filled by Init, read-only afterwards).
ServerCfg& Global();

// Loads the record from `file`, logs it and writes it back; a failure ends the process
// (panic level).
int Init(const std::string& file);

// Decodes YAML text over `cfg`: keys present replace fields, absent keys keep them, null
// empties them; the error carries the decoder's text.
mqlib::utils::Error Decode(const std::string& text, ServerCfg& cfg);
// Decode, with the type errors also one per key.
mqlib::utils::Error DecodeByKey(const std::string& text, ServerCfg& cfg,
                                std::vector<mqlib::configure::KeyError>& errors);
// The record as written back: block style, keys in field order, strings plain unless that
// would read back as another type.
mqlib::utils::Error Encode(const ServerCfg& cfg, std::string& out);
// The record as logged: "{...}" of its field values, the secrets shown empty.
std::string Describe(const ServerCfg& cfg);
// Replaces the file's content without ever leaving a partly written file: a new file is
// written beside it, flushed and renamed over it. The file holds secrets: it is written
// with mode 0600 (a warning is logged when the old file had other bits as well); an
// existing file keeps its owner (and must be writable).
mqlib::utils::Error SaveFile(const std::string& path, const std::string& content);

}  // namespace proxy::configure
