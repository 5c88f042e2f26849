#pragma once
// Reading and writing configuration records as YAML, shared by the proxy's record and the
// library's record. A record type describes itself with two free functions found by
// argument-dependent lookup:
//
//   template <class V> void VisitFields(Record& r, V&& v);  // v(key, field, secret) in order;
//                                                           // an empty key is never read
//   const char* RecordName(const Record*);                  // "configure.Record" in errors
//
// Decoding follows the rules of the reader our configuration files were written for:
//   - keys match exactly; unknown keys are ignored; an absent key keeps the field as it is;
//   - a key present with a null value empties the field ("" or 0; a nested record is
//     emptied field by field, a list becomes empty);
//   - any scalar fits a string field (its text is taken as written);
//   - an integer field takes a plain integer (decimal, 0x, 0o, 0b, leading-0 octal, "_"
//     separators) or a plain number with no fraction; anything else is a type error;
//   - a type error does not stop the decoding of the other keys; all of them are reported
//     together as "yaml: unmarshal errors:\n  line N: cannot unmarshal ... into ...".

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/configure/config.h"
#include "lib/utils/error.h"
#include "lib/utils/log.h"

namespace mqlib::configure {

// How a plain (unquoted, untagged) scalar is read by YAML readers.
enum class PlainKind { Null, Bool, Int, Float, Timestamp, Merge, Str };
PlainKind ResolvePlain(std::string_view s);

// True when a string written in plain style could be read back as something other than
// the same string by a YAML 1.1 or 1.2 reader (null, booleans, numbers, dates, ...). Errs
// on the side of quoting.
bool PlainChangesType(std::string_view s);

// Parses an integer the way a plain YAML integer is read ("_" separators, sign, 0x/0o/0b,
// leading-0 octal). False when the text is no integer or out of range.
bool ParseYamlInt(std::string_view s, int64_t& out);

// The keys whose values never appear in a log line (in any mapping).
bool IsSecretKey(std::string_view key);

// The file's text as it may be logged: the value of every secret key (broker_password,
// lb_request_salt, lb_response_salt, and password, passwd or secret in any mapping, such as
// those of db, old_db, saas_db and redis) is blanked. The text keeps its layout when a
// line-by-line blanking can be shown to hide every secret; otherwise the parsed document is
// written out again with the secrets blanked; failing that the text is not shown at all.
// Text that is no YAML at all gets the line-by-line blanking only.
std::string MaskConfigText(std::string_view text);

// Reads the whole file; the error is "open <path>: ..." or "read <path>: ...".
utils::Error ReadWholeFile(const std::string& path, std::string& out);

class YamlDecoder {
 public:
  // Records a type error for node `n` that was to be read into type `into`; the error shows
  // the start of a scalar's value unless `showValue` is false.
  void Fail(const YAML::Node& n, std::string_view into, bool showValue = true);
  utils::Error Result() const;
  // The key being decoded: entered before its value, left after it.
  void Enter(std::string key) { path_.push_back(std::move(key)); }
  void Leave() { path_.pop_back(); }
  const std::vector<KeyError>& KeyErrors() const { return keyed_; }

 private:
  std::vector<std::string> errors_;
  std::vector<std::string> path_;
  std::vector<KeyError> keyed_;
};

// Loads the first document of `text`; a syntax error is "yaml: line N: ...".
utils::Error LoadYaml(const std::string& text, YAML::Node& out);

void ZeroValue(std::string& v);
void ZeroValue(int64_t& v);
template <class T>
void ZeroValue(std::vector<T>& v) {
  v.clear();
}
template <class T>
requires std::is_class_v<T>
void ZeroValue(T& record) {
  VisitFields(record, [](std::string_view, auto& field, bool = false) { ZeroValue(field); });
}

// A scalar's value as UTF-8. The text is UTF-8 (LoadYaml refuses anything else), but
// yaml-cpp decodes the escapes "\_" (U+00A0) and "\N" (U+0085) to the single bytes 0xA0
// and 0x85; those lone bytes are put right. False for any other byte that is no UTF-8.
bool Utf8Scalar(std::string_view raw, std::string& out);

void DecodeValue(YamlDecoder& d, const YAML::Node& n, std::string& out);
void DecodeValue(YamlDecoder& d, const YAML::Node& n, int64_t& out);

template <class T>
requires std::is_class_v<T>
void DecodeValue(YamlDecoder& d, const YAML::Node& n, T& record);

template <class T>
std::string ListTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "[]string";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "[]int64";
  } else {
    return std::string("[]") + RecordName(static_cast<const T*>(nullptr));
  }
}

template <class T>
void DecodeValue(YamlDecoder& d, const YAML::Node& n, std::vector<T>& out) {
  if (n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) {
    d.Fail(n, ListTypeName<T>());
    return;
  }
  std::vector<T> items;
  items.reserve(n.size());
  for (const auto& item : n) {
    T v{};
    ZeroValue(v);
    std::string index = std::to_string(items.size());
    index.insert(index.begin(), '[');
    index.push_back(']');
    d.Enter(std::move(index));
    DecodeValue(d, item, v);
    d.Leave();
    items.push_back(std::move(v));
  }
  out = std::move(items);
}

template <class T>
requires std::is_class_v<T>
void DecodeValue(YamlDecoder& d, const YAML::Node& n, T& record) {
  if (n.IsNull()) {
    ZeroValue(record);
    return;
  }
  if (!n.IsMap()) {
    d.Fail(n, RecordName(static_cast<const T*>(nullptr)));
    return;
  }
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    VisitFields(record, [&](std::string_view name, auto& field, bool = false) {
      if (!name.empty() && name == key) {
        d.Enter(key);
        DecodeValue(d, value, field);
        d.Leave();
      }
    });
  }
}

// Decodes the first document of `text` over `record`; an empty document leaves it as it is.
// The type errors are also given one per key in `keyErrors`.
template <class T>
utils::Error DecodeRecordByKey(const std::string& text, T& record,
                               std::vector<KeyError>& keyErrors) {
  keyErrors.clear();
  YAML::Node root;
  if (auto err = LoadYaml(text, root)) return err;
  YamlDecoder d;
  try {
    if (!root.IsNull()) DecodeValue(d, root, record);
  } catch (const YAML::Exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
  keyErrors = d.KeyErrors();
  return d.Result();
}

template <class T>
utils::Error DecodeRecord(const std::string& text, T& record) {
  std::vector<KeyError> ignored;
  return DecodeRecordByKey(text, record, ignored);
}

// The record as the "%v" of its fields: values in field order, separated by blanks, in
// braces; nested records in braces of their own, lists in brackets. Secrets show empty.
void AppendDescribed(std::string& out, const std::string& v);
void AppendDescribed(std::string& out, int64_t v);
template <class T>
requires std::is_class_v<T>
void AppendDescribed(std::string& out, const T& record);
template <class T>
void AppendDescribed(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendDescribed(out, list[i]);
  }
  out += ']';
}
template <class T>
requires std::is_class_v<T>
void AppendDescribed(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  VisitFields(const_cast<T&>(record), [&](std::string_view, auto& field, bool secret = false) {
    if (!first) out += ' ';
    first = false;
    if (secret) return;  // shown empty
    AppendDescribed(out, field);
  });
  out += '}';
}

template <class T>
std::string DescribeRecord(const T& record) {
  std::string out;
  AppendDescribed(out, record);
  return out;
}

// Writes a string value: plain style unless that would change what it reads back as.
void EmitString(YAML::Emitter& e, const std::string& v);

// The keys of the cloud_server mapping that the library's record and the proxy's record
// both read, in their order, for a record with these fields.
template <class R, class V>
void VisitCloudServerKeys(R& r, V&& v) {
  v("host", r.Host);
  v("broker_password", r.BrokerPassword, true);
  v("lb_request_salt", r.LbRequestSalt, true);
  v("lb_response_salt", r.LbResponseSalt, true);
  v("broker_ca_file", r.BrokerCaFile);
  v("group_broker_password", r.GroupBrokerPassword, true);
}

// Loads a process-wide record at start-up: reads `file` and logs its text (secrets
// blanked), decodes it over a copy of `global`, lets `complete` add to the copy what the
// file does not hold, stores it in `global` and logs the record. A failure ends the
// process (panic level).
template <class T, class Complete>
void LoadRecordFile(const std::string& file, T& global, Complete&& complete) {
  std::string content;
  auto read_err = ReadWholeFile(file, content);
  log::Infof("get config from file:{} :{}", file, MaskConfigText(content));
  if (read_err) log::Panicf("Get config from file:{} failed, err {}", file, read_err.Text());

  T cfg = global;
  if (auto err = DecodeRecord(content, cfg))
    log::Panicf("json un marshal config failed:{}", err.Text());
  complete(cfg);
  global = std::move(cfg);
  log::Infof("global config data :{}", DescribeRecord(global));
}
template <class T>
void LoadRecordFile(const std::string& file, T& global) {
  LoadRecordFile(file, global, [](T&) {});
}

}  // namespace mqlib::configure
