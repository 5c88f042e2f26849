#pragma once
// The messaging library's configuration record, loaded once at start-up from the same file
// as the proxy's record and only read afterwards.
//
// Keys that this record reads but the proxy's write-back drops. At every start the proxy
// rewrites the file with its own record only (proxy/configure/config.h), so a value given
// under one of these keys is read once and is gone at the next start. None of them is used
// by the daemon; do not wire a setting to one of them: give it a key of the proxy's record
// (and, when the library needs it too, of both records, as cloud_server's keys are).
//
//   key                          field                 kept by the write-back
//   cloud_server.pprof_port      CloudServer.PProfPort no (the proxy's is pprof_port)
//   api.*                        Api                   no (addr, env, port, ws_port, pprof_port)
//   db.*, old_db.*, saas_db.*    Db, OldDb, SAASDb     no (host, port, driver, db_name, user,
//                                                          password, charset)
//   cache_type                   CacheType             no
//   memcached.*                  Cache                 no (addr, port)
//   mqtt.*                       Mqtt                  no (server_addr, broker_info,
//                                                          def_broker_info, parallel_max,
//                                                          req_timeout, ws_interval,
//                                                          ws_read_timeout, ws_write_timeout)
//   broker_lists[].*             BrokerList            no (addr, addr_tls)
//   redis.*                      Redis                 no (network, addr, username, password,
//                                                          db, pool_size, dial_timeout,
//                                                          read_timeout, write_timeout)
//
// Kept (read by both records): log_level, lang and cloud_server's host, broker_password,
// lb_request_salt, lb_response_salt, broker_ca_file, group_broker_password.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace mqlib::configure {

struct ApiCfg {
  std::string Addr = "0.0.0.0";
  std::string Env = "prod";
  int64_t Port = 18800;
  int64_t WsPort = 18900;
  int64_t PProfPort = 19000;
};

struct DbCfg {
  std::string Host = "localhost";
  std::string Port = "3306";
  std::string Driver = "mysql";
  std::string DbName = "orvix";
  std::string User;
  std::string Password;  // secret
  std::string Charset = "utf8";
};

struct CloudServerCfg {
  int64_t PProfPort = 19001;
  std::string Host = "cloud.orvix.net";
  std::string BrokerPassword;  // secret
  std::string LbRequestSalt;   // secret
  std::string LbResponseSalt;  // secret
  std::string BrokerCaFile = "/etc/orvix/broker-ca.pem";
  // The group server's broker password (secret); empty: BrokerPassword (GroupBrokerPassword()).
  std::string GroupBrokerPassword;
};

struct CacheCfg {
  std::string Addr = "127.0.0.1";
  int64_t Port = 11211;
};

struct MqttCfg {
  std::string ServerAddr = "cloud.orvix.net";
  std::string BrokerInfo = "tcps://broker.orvix.net:1884";
  std::string DefBrokerInfo = "tcps://broker.orvix.net:1884";
  int64_t ParallelMax = 500;
  int64_t ReqTimeout = 10;
  int64_t WsInterval = 5;
  int64_t WsReadTimeout = 100;
  int64_t WsWriteTimeout = 100;
};

struct BrokerCfg {
  std::string Addr;
  std::string AddrTls;
};

struct RedisCfg {
  std::string Network = "tcp";
  std::string Addr = "127.0.0.1:6379";
  std::string Username;
  std::string Password;  // secret
  int64_t Db = 0;
  int64_t PoolSize = 100;
  int64_t DialTimeout = 30;
  int64_t ReadTimeout = 5;
  int64_t WriteTimeout = 5;
};

struct ServerCfg {
  std::string FilePath;
  std::string LogLevel = "info";
  std::string Lang = "zh";
  ApiCfg Api;
  DbCfg Db;
  DbCfg OldDb;
  DbCfg SAASDb;
  CloudServerCfg CloudServer;
  std::string CacheType = "redis";
  CacheCfg Cache;
  MqttCfg Mqtt;  // key "mqtt"
  std::vector<BrokerCfg> BrokerList;
  RedisCfg Redis;
};

// The password the group server's broker is given: its own, or, when none is set, the
// cloud's broker password (as before the group server had one of its own).
inline const std::string& GroupBrokerPassword(const CloudServerCfg& cs) {
  return cs.GroupBrokerPassword.empty() ? cs.BrokerPassword : cs.GroupBrokerPassword;
}

// The process-wide record (filled by Init, read-only afterwards).
ServerCfg& Global();

// Loads and logs the record from `file` and sets FilePath; a failure ends the process
// (panic level). No write-back.
int Init(const std::string& file);

// Decodes YAML text over `cfg`: keys present replace fields, absent keys keep them, null
// empties them; the error carries the decoder's text.
utils::Error Decode(const std::string& text, ServerCfg& cfg);

// A type error of one key: its path ("cloud_server.pprof_port", "broker_lists[0].addr")
// and the decoder's text for it ("line 3: cannot unmarshal ...").
struct KeyError {
  std::string key;
  std::string text;
};
// Decode, with the type errors also one per key.
utils::Error DecodeByKey(const std::string& text, ServerCfg& cfg, std::vector<KeyError>& errors);
// The record as logged: "{...}" of its field values, the secrets shown empty.
std::string Describe(const ServerCfg& cfg);

}  // namespace mqlib::configure
