#pragma once
// The proxy's configuration record, loaded once at start-up and only read afterwards.

#include <cstdint>
#include <string>

namespace proxy::configure {

struct CloudServerCfg {
  std::string Host = "cloud.orvix.net";  // cloud_server.host
  std::string BrokerPassword;            // cloud_server.broker_password (secret)
  std::string LbRequestSalt;             // cloud_server.lb_request_salt (secret)
  std::string LbResponseSalt;            // cloud_server.lb_response_salt (secret)
  std::string BrokerCaFile = "/etc/orvix/broker-ca.pem";  // cloud_server.broker_ca_file
};

struct ServerCfg {
  int64_t PProfPort = 19001;    // pprof_port
  std::string LogLevel = "info";  // log_level
  std::string Lang = "zh";        // lang
  CloudServerCfg CloudServer;     // cloud_server
};

// The process-wide record (filled by Init, read-only afterwards).
ServerCfg& Global();

// Loads the record from `file`, logs it and writes it back; a failure ends the process.
int Init(const std::string& file);

}  // namespace proxy::configure
