/*
 * Maps the YAML keys of the configuration file to the fields of the library's record. One
 * VisitFields overload per struct pairs each key with its field, and the record templates of
 * yaml_fields.h, called by Decode, DecodeByKey, Describe and Init, work on these records. Init
 * fills the single record that Global returns, so it has to run before anything reads settings
 * from there; until then the record holds the defaults of config.h.
 */
#include "lib/configure/config.h"

#include "lib/configure/yaml_fields.h"

namespace mqlib::configure {

// The pointer only selects the overload by type; it is never read, so a null one will do.
const char* RecordName(const ApiCfg*) {
  return "configure.ApiCfg";
}
const char* RecordName(const DbCfg*) {
  return "configure.DbCfg";
}
const char* RecordName(const CloudServerCfg*) {
  return "configure.CloudServerCfg";
}
const char* RecordName(const CacheCfg*) {
  return "configure.CacheCfg";
}
const char* RecordName(const MqttCfg*) {
  return "configure.MqttCfg";
}
const char* RecordName(const BrokerCfg*) {
  return "configure.BrokerCfg";
}
const char* RecordName(const RedisCfg*) {
  return "configure.RedisCfg";
}
const char* RecordName(const ServerCfg*) {
  return "configure.ServerCfg";
}

template <class V>
void VisitFields(ApiCfg& r, V&& v) {
  v("addr", r.Addr);
  v("env", r.Env);
  // An integer field: an absent key leaves 18800, while an explicit null decodes to 0.
  v("port", r.Port);
  v("ws_port", r.WsPort);
  v("pprof_port", r.PProfPort);
}

template <class V>
void VisitFields(DbCfg& r, V&& v) {
  v("host", r.Host);
  // Text here, unlike the api port: 3306 stays the string "3306".
  v("port", r.Port);
  v("driver", r.Driver);
  v("db_name", r.DbName);
  v("user", r.User);
  // The third argument marks the field as secret, so Describe shows it empty; db, old_db and
  // saas_db all get this through the one overload.
  v("password", r.Password, true);
  v("charset", r.Charset);
}

template <class V>
void VisitFields(CloudServerCfg& r, V&& v) {
  v("pprof_port", r.PProfPort);
  VisitCloudServerKeys(r, v);
}

template <class V>
void VisitFields(CacheCfg& r, V&& v) {
  v("addr", r.Addr);
  v("port", r.Port);
}

template <class V>
void VisitFields(MqttCfg& r, V&& v) {
  v("server_addr", r.ServerAddr);
  v("broker_info", r.BrokerInfo);
  v("def_broker_info", r.DefBrokerInfo);
  v("parallel_max", r.ParallelMax);
  v("req_timeout", r.ReqTimeout);
  v("ws_interval", r.WsInterval);
  v("ws_read_timeout", r.WsReadTimeout);
  v("ws_write_timeout", r.WsWriteTimeout);
}

template <class V>
void VisitFields(BrokerCfg& r, V&& v) {
  v("addr", r.Addr);
  v("addr_tls", r.AddrTls);
}

template <class V>
void VisitFields(RedisCfg& r, V&& v) {
  v("network", r.Network);
  v("addr", r.Addr);
  v("username", r.Username);
  v("password", r.Password, true);
  v("db", r.Db);
  v("pool_size", r.PoolSize);
  v("dial_timeout", r.DialTimeout);
  v("read_timeout", r.ReadTimeout);
  v("write_timeout", r.WriteTimeout);
}

// FilePath has no key (an empty name is never matched): it is not read from the file.
template <class V>
void VisitFields(ServerCfg& r, V&& v) {
  v("", r.FilePath);
  v("log_level", r.LogLevel);
  v("lang", r.Lang);
  v("api", r.Api);
  v("db", r.Db);
  v("old_db", r.OldDb);
  v("saas_db", r.SAASDb);
  v("cloud_server", r.CloudServer);
  v("cache_type", r.CacheType);
  v("memcached", r.Cache);
  v("mqtt", r.Mqtt);
  v("broker_lists", r.BrokerList);
  v("redis", r.Redis);
}

// Constructed on the first call, so other static initialisers can use it in any order.
ServerCfg& Global() {
  static ServerCfg global;
  return global;
}

utils::Error Decode(const std::string& text, ServerCfg& cfg) {
  return DecodeRecord(text, cfg);
}

utils::Error DecodeByKey(const std::string& text, ServerCfg& cfg, std::vector<KeyError>& errors) {
  return DecodeRecordByKey(text, cfg, errors);
}

std::string Describe(const ServerCfg& cfg) {
  return DescribeRecord(cfg);
}

// FilePath is set by the callback because no key of the file can fill it.
int Init(const std::string& file) {
  LoadRecordFile(file, Global(), [&](ServerCfg& cfg) { cfg.FilePath = file; });
  return 0;
}

}  // namespace mqlib::configure
