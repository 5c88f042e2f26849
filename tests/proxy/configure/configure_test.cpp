/*
 * Tests the proxy's configuration record on its way from YAML text to memory and back to disk.
 * Decode lays a text over the built-in defaults, Encode writes the record out, and Init joins
 * them: it loads a file into Global(), logs it with the secrets emptied and rewrites it. The
 * ProxyInit tests use real files in a temporary directory and reset the global records before and
 * after. Several tests change a file's owner or switch to user 65534 in a child process, so they
 * have to start as root. Where Init is to stop the process, a death test expects exit code 2 and
 * then looks at what is left on disk.
 */
#include "proxy/configure/config.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "lib/configure/config.h"
#include "lib/utils/log.h"
#include "tests/testutil/files.h"
#include "tests/testutil/log_capture.h"

namespace proxy::configure {
namespace {

namespace log = mqlib::log;

// The file as the proxy writes it back for the built-in defaults.
constexpr const char* kDefaultFile =
    "pprof_port: 19001\n"
    "log_level: info\n"
    "lang: zh\n"
    "cloud_server:\n"
    "  host: cloud.orvix.net\n"
    "  broker_password: \"\"\n"
    "  lb_request_salt: \"\"\n"
    "  lb_response_salt: \"\"\n"
    "  broker_ca_file: /etc/orvix/broker-ca.pem\n"
    "  group_broker_password: \"\"\n";

using testutil::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Runs `fn` in a child process as the unprivileged user; true when it exited with 0.
bool RunAsNobody(const std::function<void()>& fn, int* status_out = nullptr) {
  // The switch of user happens in a child because a process that has given up root this way cannot
  // take it back, and later tests need it. A failed expectation inside the child would not reach
  // the parent's results, so fn reports failure by ending the child with a non-zero status.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Status 99 tells a failed switch from a failed check, for which the callers use 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    // If fn returns, the check has passed. The child then leaves through _exit, so it neither runs
    // the exit handlers nor flushes the output buffers it inherited from the parent.
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status_out) *status_out = status;
  // A child killed by a signal has no exit status, so WIFEXITED is asked first and a crash counts
  // as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------------------
// Decoding.

struct DecodeCase {
  const char* name;
  const char* text;
  std::function<void(ServerCfg&)> want;  // changes from the defaults
};

TEST(ProxyConfigure, DecodesByTheRules) {
  const DecodeCase cases[] = {
      {"empty file", "", [](ServerCfg&) {}},
      {"only a comment", "# nothing here\n", [](ServerCfg&) {}},
      {"library keys only", "mqtt:\n  req_timeout: 3\napi:\n  port: 1\nredis: {db: 2}\n",
       [](ServerCfg&) {}},
      {"every key",
       "pprof_port: 6060\nlog_level: warn\nlang: en\ncloud_server:\n  host: h.example\n"
       "  broker_password: pw-secret\n  lb_request_salt: rq\n  lb_response_salt: rs\n"
       "  broker_ca_file: /ca.pem\n",
       [](ServerCfg& c) {
         c.PProfPort = 6060;
         c.LogLevel = "warn";
         c.Lang = "en";
         // The values stand in field order: host, broker password, request salt, response salt, CA
         // file, group broker password. The last is not in the text and keeps its empty default.
         c.CloudServer = {"h.example", "pw-secret", "rq", "rs", "/ca.pem", ""};
       }},
      {"capitals kept", "log_level: DEBUG\n", [](ServerCfg& c) { c.LogLevel = "DEBUG"; }},
      {"keys match exactly", "Log_Level: debug\nPPROF_PORT: 1\n", [](ServerCfg&) {}},
      {"trailing slash kept", "cloud_server:\n  host: h.example/\n",
       [](ServerCfg& c) { c.CloudServer.Host = "h.example/"; }},
      {"null host empties it", "cloud_server:\n  host:\n",
       [](ServerCfg& c) { c.CloudServer.Host = ""; }},
      {"null record empties every field", "cloud_server: ~\n",
       [](ServerCfg& c) { c.CloudServer = {"", "", "", "", "", ""}; }},
      {"null port is 0", "pprof_port:\n", [](ServerCfg& c) { c.PProfPort = 0; }},
      {"null string is empty", "lang: null\n", [](ServerCfg& c) { c.Lang = ""; }},
      {"quoted null is text", "lang: \"null\"\n", [](ServerCfg& c) { c.Lang = "null"; }},
      {"any scalar fits a string", "log_level: 123\nlang: yes\n",
       [](ServerCfg& c) {
         // Unquoted 123 and yes reach a string field as they were written, not as a number or a
         // truth value.
         c.LogLevel = "123";
         c.Lang = "yes";
       }},
      {"hex port", "pprof_port: 0x1F\n", [](ServerCfg& c) { c.PProfPort = 31; }},
      {"port with separators", "pprof_port: 19_002\n", [](ServerCfg& c) { c.PProfPort = 19002; }},
      {"port as a whole number", "pprof_port: 1e3\n", [](ServerCfg& c) { c.PProfPort = 1000; }},
      {"tagged int", "pprof_port: !!int 7\n", [](ServerCfg& c) { c.PProfPort = 7; }},
      {"negative port decodes", "pprof_port: -1\n", [](ServerCfg& c) { c.PProfPort = -1; }},
      {"unknown keys ignored", "unknown: [1, {a: b}]\ncloud_server:\n  extra: 1\n",
       [](ServerCfg&) {}},
      {"flow style", "{pprof_port: 5, cloud_server: {broker_password: pw}}",
       [](ServerCfg& c) {
         // Keys that the braces leave out, such as host, keep their defaults just as in block
         // style.
         c.PProfPort = 5;
         c.CloudServer.BrokerPassword = "pw";
       }},
      {"later duplicate wins", "lang: first\nlang: second\n",
       [](ServerCfg& c) { c.Lang = "second"; }},
      {"aliases", "x: &h alias.example\ncloud_server:\n  host: *h\n",
       [](ServerCfg& c) { c.CloudServer.Host = "alias.example"; }},
      {"first document only", "lang: first\n---\nlang: second\n",
       [](ServerCfg& c) { c.Lang = "first"; }},
      {"multi-line value", "lang: |\n  two\n  lines\n",
       [](ServerCfg& c) { c.Lang = "two\nlines\n"; }},
  };
  // Both records start from the defaults; the decoder changes one and the row's function the
  // other. A key the text does not mention must therefore still hold its default.
  for (const auto& tc : cases) {
    ServerCfg got;
    auto err = Decode(tc.text, got);
    EXPECT_FALSE(err) << tc.name << ": " << err.Text();
    ServerCfg want;
    tc.want(want);
    // Describe prints secrets as empty, so the password and the salts are appended here. Otherwise
    // a difference in them would show only as unequal records below, without the values.
    EXPECT_EQ(Describe(got) + "|" + got.CloudServer.BrokerPassword + "|" +
                  got.CloudServer.LbRequestSalt + "|" + got.CloudServer.LbResponseSalt,
              Describe(want) + "|" + want.CloudServer.BrokerPassword + "|" +
                  want.CloudServer.LbRequestSalt + "|" + want.CloudServer.LbResponseSalt)
        << tc.name;
    EXPECT_TRUE(got == want) << tc.name;
  }
}

// Decoding keeps the level as spelled; it is ParseLevel that ignores case and falls back to Info
// for a word it does not know. One record serves all three texts because each of them sets
// log_level again.
TEST(ProxyConfigure, DebugInCapitalsSelectsDebug) {
  ServerCfg cfg;
  ASSERT_FALSE(Decode("log_level: DEBUG\n", cfg));
  EXPECT_EQ(log::ParseLevel(cfg.LogLevel), log::Level::Debug);
  ASSERT_FALSE(Decode("log_level: verbose\n", cfg));
  EXPECT_EQ(log::ParseLevel(cfg.LogLevel), log::Level::Info);
  ASSERT_FALSE(Decode("log_level: WARNING\n", cfg));
  EXPECT_EQ(log::ParseLevel(cfg.LogLevel), log::Level::Warning);
}

TEST(ProxyConfigure, ReportsTheDecodersText) {
  // Type errors are collected, one line each under a common heading, so a bad port and a bad host
  // are both reported. A syntax error comes alone and without the heading. Long values are cut to
  // seven characters and three dots: "just a sentence" becomes "just a ...". An integer too large
  // for int64 is reported as a float.
  const std::pair<const char*, const char*> cases[] = {
      {"pprof_port: abc\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"pprof_port: 1.5\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int64"},
      {"pprof_port: '5'\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5` into int64"},
      {"pprof_port: true\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64"},
      {"pprof_port: .inf\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.inf` into int64"},
      {"pprof_port: 99999999999999999999\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `9999999...` into int64"},
      {"pprof_port: [1]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int64"},
      {"lang: en\nlog_level: {a: b}\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
      {"cloud_server: abc\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into "
       "configure.CloudServerCfg"},
      {"just a sentence\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just a ...` into "
       "configure.ServerCfg"},
      {"- a\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configure.ServerCfg"},
      {"pprof_port: abc\ncloud_server:\n  host: [x]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64\n"
       "  line 3: cannot unmarshal !!seq into string"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
      {"pprof_port: [1, 2\n", "yaml: line 2: end of sequence flow not found"},
      // A non-character no writer can put back, through an escape; the value is not shown.
      {"cloud_server:\n  broker_password: \"secret\\uFFFE\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str into string"},
      {"lang: \"\\uFFFF\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str into string"},
  };
  for (const auto& [text, want] : cases) {
    ServerCfg cfg;
    auto err = Decode(text, cfg);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), want) << text;
  }
}

// The file the package ships (debian/orvixProxy.yaml) is the defaults of both records: the
// proxy's as its write-back writes them, and every key of it the library's default too. A
// default changed without the file, or the file without the default, fails here.
TEST(ProxyConfigure, ShippedFileHoldsTheRecordsDefaults) {
  // ORVIX_SOURCE_DIR has to come from the build and name the root of the source tree, as the
  // shipped file is read from there and not from an installed package.
  const std::string shipped = ReadFile(std::string(ORVIX_SOURCE_DIR) + "/debian/orvixProxy.yaml");
  ASSERT_FALSE(shipped.empty());
  std::string want;
  ASSERT_FALSE(Encode(ServerCfg{}, want));
  // The texts must match byte for byte, so even a comment or another key order in the shipped file
  // fails here.
  EXPECT_EQ(shipped, want);

  // The library's record, with every field the file names cleared first: what the file
  // gives them must be the library's defaults.
  const mqlib::configure::ServerCfg defaults;
  mqlib::configure::ServerCfg lib;
  lib.LogLevel = lib.Lang = "";
  // A reference into lib, so after Decode it shows the decoded values.
  auto& cs = lib.CloudServer;
  // An empty string would not do as the cleared state here: the passwords and salts are empty by
  // default, so a key lacking in the file would go unnoticed. With "x" it shows.
  cs.Host = cs.BrokerPassword = cs.LbRequestSalt = cs.LbResponseSalt = "x";
  cs.BrokerCaFile = cs.GroupBrokerPassword = "x";
  ASSERT_FALSE(mqlib::configure::Decode(shipped, lib));
  EXPECT_EQ(lib.LogLevel, defaults.LogLevel);
  EXPECT_EQ(lib.Lang, defaults.Lang);
  EXPECT_EQ(cs.Host, defaults.CloudServer.Host);
  EXPECT_EQ(cs.BrokerPassword, defaults.CloudServer.BrokerPassword);
  EXPECT_EQ(cs.LbRequestSalt, defaults.CloudServer.LbRequestSalt);
  EXPECT_EQ(cs.LbResponseSalt, defaults.CloudServer.LbResponseSalt);
  EXPECT_EQ(cs.BrokerCaFile, defaults.CloudServer.BrokerCaFile);
  EXPECT_EQ(cs.GroupBrokerPassword, defaults.CloudServer.GroupBrokerPassword);
}

// ---------------------------------------------------------------------------------------
// Encoding.

TEST(ProxyConfigure, EncodesInFieldOrderBlockStyle) {
  std::string out;
  ASSERT_FALSE(Encode(ServerCfg{}, out));
  EXPECT_EQ(out, kDefaultFile);

  // Written plain, true, 123, null and ~ would read as something other than strings, and the ": "
  // in the password would look like a key with a value, so these need quotes. The host with its
  // trailing slash needs none.
  ServerCfg cfg;
  cfg.PProfPort = -5;
  cfg.LogLevel = "true";
  cfg.Lang = "123";
  cfg.CloudServer = {"h.example/", "p@ss: word", "null", "", "~", ""};
  // out still holds the first text; the whole-string comparison below shows that Encode replaces
  // it and does not append.
  ASSERT_FALSE(Encode(cfg, out));
  EXPECT_EQ(out,
            "pprof_port: -5\n"
            "log_level: \"true\"\n"
            "lang: \"123\"\n"
            "cloud_server:\n"
            "  host: h.example/\n"
            "  broker_password: \"p@ss: word\"\n"
            "  lb_request_salt: \"null\"\n"
            "  lb_response_salt: \"\"\n"
            "  broker_ca_file: \"~\"\n"
            "  group_broker_password: \"\"\n");
}

TEST(ProxyConfigure, StringsReadBackAsTheSameStrings) {
  // Strings to which YAML gives a meaning when they stand unquoted, or which a writer could alter:
  // truth values, numbers, dates, indicator characters, outer blanks, line breaks and control
  // characters. The 300 letters try a value longer than a usual line.
  const std::string values[] = {
      "true",       "False",
      "yes",        "NO",
      "on",         "Off",
      "y",          "n",
      "123",        "-7",
      "+1",         "0x1F",
      "0o17",       "017",
      "08",         "1_000",
      "1.5",        "1e3",
      ".inf",       "-.Inf",
      ".nan",       "2001-12-14",
      "12:30",      "1.3.6",
      "",           "null",
      "Null",       "~",
      " x",         "x ",
      "a: b",       "- x",
      "#x",         "a #b",
      "'q'",        "\"q\"",
      "tab\there",  "nl\nx",
      "\x01",       "é",
      "@x",         "`x",
      "%x",         "!x",
      "&x",         "*x",
      "|",          ">",
      "?",          "-",
      "=",          "<<",
      "{",          "[",
      "]",          ",x",
      "x,y",        "---",
      "...",        "\\",
      "trailing\\", std::string(300, 'w'),
      "cr\rx",      "x\r\r",
      "\rx",        "crlf\r\nx",
      "del\x7f",    "x\x1b[0m",
      "\x7f",       "\xc3\xa9\x7f",
  };
  for (const auto& v : values) {
    ServerCfg cfg;
    // The value goes into top-level and nested fields alike, since the writer indents the two
    // differently.
    cfg.LogLevel = v;
    cfg.Lang = v;
    cfg.CloudServer.Host = v;
    cfg.CloudServer.BrokerPassword = v;
    cfg.CloudServer.BrokerCaFile = v;
    std::string out;
    auto err = Encode(cfg, out);
    ASSERT_FALSE(err) << v << ": " << err.Text();
    ServerCfg back;
    // With a default in place, a key lost in writing could be mistaken for one read back.
    // "sentinel" is not among the values, so such a loss makes the records differ.
    back.LogLevel = back.Lang = back.CloudServer.Host = "sentinel";
    ASSERT_FALSE(Decode(out, back)) << out;
    EXPECT_TRUE(back == cfg) << "[" << v << "] written as:\n" << out;
  }
}

// YAML's escapes of the line and paragraph separators and of the non-breaking space decode
// to their UTF-8 forms, and a value holding them can be written back as start-up does.
TEST(ProxyConfigure, EscapedSeparatorsDecodeToUtf8AndWriteBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\\_b\"",
       "a\xc2\xa0"
       "b"},
      {"\"a\\Nb\"",
       "a\xc2\x85"
       "b"},
      {"\"a\\Lb\"",
       "a\xe2\x80\xa8"
       "b"},
      {"\"a\\Pb\"",
       "a\xe2\x80\xa9"
       "b"},
      {"\"\\_\\N\\_\"", "\xc2\xa0\xc2\x85\xc2\xa0"},
      {"\"\xc3\xa9\\_\xe2\x82\xac\"", "\xc3\xa9\xc2\xa0\xe2\x82\xac"},
      {"\"\\xa0\\u00a0\\_\"", "\xc2\xa0\xc2\xa0\xc2\xa0"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    ServerCfg cfg;
    ASSERT_FALSE(
        Decode("lang: " + yaml + "\ncloud_server:\n  broker_password: " + yaml + "\n", cfg));
    EXPECT_EQ(cfg.Lang, want);
    EXPECT_EQ(cfg.CloudServer.BrokerPassword, want);
    std::string out;
    auto err = Encode(cfg, out);
    ASSERT_FALSE(err) << err.Text();
    ServerCfg back;
    ASSERT_FALSE(Decode(out, back)) << out;
    // Comparing the whole record covers the nested password as well as the top-level field.
    EXPECT_TRUE(back == cfg) << out;
    // Line breaks to other YAML readers are written escaped.
    for (const char* brk : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
      EXPECT_EQ(out.find(brk), std::string::npos) << out;
  }
}

TEST(ProxyConfigure, DescribesWithSecretsEmpty) {
  // The four spaces after the host separate three empty fields, the broker password and the two
  // salts, from their neighbours. The space before the closing braces stands in front of the empty
  // group broker password.
  EXPECT_EQ(Describe(ServerCfg{}),
            "{19001 info zh {cloud.orvix.net    /etc/orvix/broker-ca.pem }}");
  ServerCfg cfg;
  cfg.CloudServer.BrokerPassword = "pw-secret";
  cfg.CloudServer.LbRequestSalt = "rq-secret";
  cfg.CloudServer.LbResponseSalt = "rs-secret";
  // The text is the same as for the defaults, so it does not even tell whether a secret is set.
  EXPECT_EQ(Describe(cfg), "{19001 info zh {cloud.orvix.net    /etc/orvix/broker-ca.pem }}");
}

// ---------------------------------------------------------------------------------------
// Init: load, log, write back.

class ProxyInit : public testing::Test {
 protected:
  // Both records are global to the process, and decoding changes only the keys a file holds, so
  // values from one test would carry over into the next. The defaults are built once and copied
  // in.
  void SetUp() override {
    static const ServerCfg kFresh;
    static const mqlib::configure::ServerCfg kFreshLib;
    Global() = kFresh;
    mqlib::configure::Global() = kFreshLib;
  }
  // The same reset again, so that tests outside this fixture do not find values left by the last
  // one here.
  void TearDown() override { SetUp(); }
  TempDir dir_;
};

TEST_F(ProxyInit, LogsLoadsAndWritesBack) {
  std::string path = dir_.File("orvixProxy.yaml");
  // The keys are out of record order, some are missing, and mqtt is unknown to the proxy's record,
  // so the rewritten file differs from this text in each of these ways.
  const std::string text =
      "# hand-edited\n"
      "lang: en   # english\n"
      "cloud_server:\n"
      "  broker_password: pass-word-of-29-characters-xx\n"
      "  lb_request_salt: salt-one\n"
      "  lb_response_salt: salt-two\n"
      "  host: h.example/\n"
      "pprof_port: 6060\n"
      "mqtt:\n"
      "  req_timeout: 3\n";
  WriteFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // no warning about the mode
  LogCapture cap(log::Level::Info);
  EXPECT_EQ(Init(path), 0);
  const std::vector<std::string> lines = cap.Written();
  ASSERT_EQ(lines.size(), 2u);
  // The log shows the file's own text, with its comments, order and foreign keys, and only the
  // secret values replaced. The mask is the same "" for a long password and a short salt, so it
  // gives no hint of their length.
  const std::string masked =
      "# hand-edited\n"
      "lang: en   # english\n"
      "cloud_server:\n"
      "  broker_password: \"\"\n"
      "  lb_request_salt: \"\"\n"
      "  lb_response_salt: \"\"\n"
      "  host: h.example/\n"
      "pprof_port: 6060\n"
      "mqtt:\n"
      "  req_timeout: 3\n";
  // The file's text has many lines but is logged as one, so the expected text is put into the same
  // written form before the search.
  EXPECT_NE(lines[0].find("info " +
                          log::MessageAsWritten("get config from file:" + path + " :" + masked)),
            std::string::npos)
      << lines[0];
  // The second line describes the decoded record, so log_level and the CA path appear with their
  // defaults although the file does not name them.
  EXPECT_NE(
      lines[1].find(
          "info global config data :{6060 info en {h.example/    /etc/orvix/broker-ca.pem }}"),
      std::string::npos)
      << lines[1];
  for (const auto& l : lines) {
    for (const char* secret : {"pass-word", "salt-one", "salt-two"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  EXPECT_EQ(Global().PProfPort, 6060);
  // Only the log is masked; the record keeps the real password.
  EXPECT_EQ(Global().CloudServer.BrokerPassword, "pass-word-of-29-characters-xx");
  // Comments, key order and the library's keys are gone; values stay.
  EXPECT_EQ(ReadFile(path),
            "pprof_port: 6060\n"
            "log_level: info\n"
            "lang: en\n"
            "cloud_server:\n"
            "  host: h.example/\n"
            "  broker_password: pass-word-of-29-characters-xx\n"
            "  lb_request_salt: salt-one\n"
            "  lb_response_salt: salt-two\n"
            "  broker_ca_file: /etc/orvix/broker-ca.pem\n"
            "  group_broker_password: \"\"\n");
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"orvixProxy.yaml"});  // no temporary left
}

TEST_F(ProxyInit, EmptyFileGetsTheDefaults) {
  std::string path = dir_.File("c.yaml");
  // An empty text is no error: it changes nothing in the record, and the write-back then spells
  // out the defaults.
  WriteFile(path, "");
  EXPECT_EQ(Init(path), 0);
  EXPECT_EQ(ReadFile(path), kDefaultFile);
}

TEST_F(ProxyInit, NullHostIsWrittenBackEmpty) {
  std::string path = dir_.File("c.yaml");
  // A key with no value is not the same as a missing key: it empties the host, and the write-back
  // must not bring the default back.
  WriteFile(path, "cloud_server:\n  host:\n");
  EXPECT_EQ(Init(path), 0);
  EXPECT_EQ(Global().CloudServer.Host, "");
  std::string want = kDefaultFile;
  // 21 is the length of "host: cloud.orvix.net", so exactly that key and its value are exchanged.
  want.replace(want.find("host: cloud.orvix.net"), 21, "host: \"\"");
  EXPECT_EQ(ReadFile(path), want);
}

TEST_F(ProxyInit, LibraryRecordReadsTheRewrittenFile) {
  std::string path = dir_.File("c.yaml");
  WriteFile(path,
            "mqtt:\n  req_timeout: 3\ncloud_server:\n  pprof_port: 7\n  host: shared.example/\n"
            "  broker_password: shared-pw\n");
  // The order of the two calls matters. The proxy's Init rewrites the file with its own keys only,
  // so the library's Init no longer finds req_timeout 3 or the nested pprof_port 7 and stays at 10
  // and 19001.
  EXPECT_EQ(Init(path), 0);
  EXPECT_EQ(mqlib::configure::Init(path), 0);
  const auto& lib = mqlib::configure::Global();
  EXPECT_EQ(lib.FilePath, path);
  EXPECT_EQ(lib.CloudServer.Host, "shared.example/");
  EXPECT_EQ(lib.CloudServer.BrokerPassword, "shared-pw");
  EXPECT_EQ(lib.Mqtt.ReqTimeout, 10);           // gone from the file
  EXPECT_EQ(lib.CloudServer.PProfPort, 19001);  // likewise
}

// The file keeps its owner, its group and its permission bits, less every bit for others
// (and the special bits); a warning says when bits were taken away.
TEST_F(ProxyInit, WrittenBackKeepingOwnerGroupAndBitsLessOthers) {
  // In each row, written is mode & 0770: 0644 gives 0640, 0750 stays, and 04600 loses its
  // set-user-ID bit. The modes without a write bit can be rewritten here because the test runs as
  // root; ReadOnlyFileOrDirectoryIsNotReplaced covers another user.
  const struct {
    mode_t mode;
    mode_t written;
  } cases[] = {{0644, 0640}, {0666, 0660}, {0640, 0640},  {0660, 0660},  {0604, 0600},
               {0700, 0700}, {0750, 0750}, {04600, 0600}, {02640, 0640}, {0600, 0600},
               {0400, 0400}, {0444, 0440}, {0440, 0440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:04o}", static_cast<unsigned>(c.mode)));
    std::string path = dir_.File("c.yaml");
    WriteFile(path, "lang: en\ncloud_server:\n  broker_password: pw-in-file\n");
    ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);  // before the bits: it clears set-user-ID
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    testutil::LogCapture logs;
    mode_t old = ::umask(077);  // the bits do not depend on the umask
    EXPECT_EQ(Init(path), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the special bits, so a set-user-ID or
    // set-group-ID bit left on the file would be seen.
    EXPECT_EQ(st.st_mode & 07777, c.written);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_NE(ReadFile(path).find("pw-in-file"), std::string::npos);
    // Comparing with c.mode != c.written checks both directions: 0644 has to give the warning "has
    // mode 0644, written back with mode 0640", and 0600 must give none.
    EXPECT_EQ(
        logs.Has(mqlib::log::Level::Warning,
                 fmt::format("config file:{} has mode {:04o}, written back with mode {:04o}", path,
                             static_cast<unsigned>(c.mode), static_cast<unsigned>(c.written))),
        c.mode != c.written);
  }
}

// A writer that may not keep the file's group (not one of its groups) takes the group's
// bits away too: they would otherwise apply to a group of its own.
TEST_F(ProxyInit, GroupBitsGoWhenTheGroupCannotBeKept) {
  // The new content is first placed beside the old file, so the unprivileged writer needs write
  // permission on the directory.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  std::string path = dir_.File("g.yaml");
  WriteFile(path, "lang: en\n");
  // User 65534 owns the file and may write it, but group 4321 is none of its groups, so it cannot
  // give a new file that group.
  ASSERT_EQ(::chown(path.c_str(), 65534, 4321), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // setgroups drops the supplementary groups inherited from the test's process, one of which
    // might allow the group to be kept. It needs root and so comes before setuid. RunAsNobody does
    // not do this, hence the separate fork.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(SaveFile(path, "lang: de\n") ? 1 : 0);
  }
  // Should waitpid fail, -1 stays in place, and WIFEXITED does not take it for a normal exit.
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode was 0660. The file now belongs to group 65534, so the group's read and write bits are
  // gone and 0600 is left.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(ReadFile(path), "lang: de\n");
  ::chmod(dir_.Path().c_str(), 0700);
}

TEST_F(ProxyInit, RewritesTheFileALinkPointsTo) {
  std::string real = dir_.File("real.yaml");
  std::string link = dir_.File("link.yaml");
  WriteFile(real, "lang: en\n");
  // The link's target is relative, so it has to be resolved from the directory of the link and not
  // from the working directory.
  ASSERT_EQ(::symlink("real.yaml", link.c_str()), 0);
  EXPECT_EQ(Init(link), 0);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether a regular file
  // had taken its place.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadFile(real).find("lang: en\n"), std::string::npos);
  // The port was not in the text written above, so finding it proves that the target was rewritten
  // and not merely left alone.
  EXPECT_NE(ReadFile(real).find("pprof_port: 19001\n"), std::string::npos);
}

TEST_F(ProxyInit, SaveFileCreatesOwnerOnly) {
  std::string path = dir_.File("new.yaml");
  // With a umask of 0 nothing else takes bits away, so the 0600 found below is SaveFile's own
  // choice.
  mode_t old = ::umask(0);
  auto err = SaveFile(path, "x: 1\n");
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "x: 1\n");
}

// Root may write anything: the permission cases run as an unprivileged user.
TEST_F(ProxyInit, ReadOnlyFileOrDirectoryIsNotReplaced) {
  // The directory is open to everyone, so the refusal below can come only from the file's own
  // mode.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  std::string path = dir_.File("ro.yaml");
  WriteFile(path, "lang: en\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Replacing a file by renaming needs permission on the directory only, and that is granted here.
  // The refusal therefore depends on SaveFile trying to open the read-only file itself.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_TRUE(RunAsNobody([&] {
    auto err = SaveFile(path, "changed\n");
    if (!err || err.Text() != "open " + path + ": Permission denied") ::_exit(1);
  }));
  EXPECT_EQ(ReadFile(path), "lang: en\n");

  // Writable file, read-only directory: no new file can be placed beside it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Now the other way round: the owner may write the file, but nobody without root's rights may
  // create an entry in the directory.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
  EXPECT_TRUE(RunAsNobody([&] {
    auto err = SaveFile(path, "changed\n");
    // Only the reason is looked for; which path stands in front of it is left open.
    if (!err || err.Text().find(": Permission denied") == std::string::npos) ::_exit(1);
  }));
  // The old content has to survive, so a failure to create the new file must not end in writing
  // over the old one.
  EXPECT_EQ(ReadFile(path), "lang: en\n");
  ::chmod(dir_.Path().c_str(), 0700);
}

TEST_F(ProxyInit, SecretsNeverLoggedWhateverTheLayout) {
  // The secret stands on one line with other keys, on the line after its key, behind an anchor
  // that an alias repeats, and in a comment as well as in its place. Masking by the shape of a
  // line alone would let some of these through.
  const std::string layouts[] = {
      "cloud_server: {broker_password: pass-word-x1, lb_request_salt: salt-one-x1}\n",
      "cloud_server:\n  broker_password: >\n    pass-word-x1\n  lb_request_salt: \"salt-one-x1\"\n",
      "cloud_server:\n  broker_password: &a pass-word-x1\n  lb_response_salt: *a\n",
      "# pass-word-x1\ncloud_server:\n  broker_password: pass-word-x1\n",
  };
  for (const auto& text : layouts) {
    std::string path = dir_.File("s.yaml");
    WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // SetUp resets the record once per test, not per row. Without this line a salt from the first
    // row would still be set in the later ones.
    Global() = ServerCfg{};
    LogCapture cap(log::Level::Info);
    EXPECT_EQ(Init(path), 0);
    const std::vector<std::string> lines = cap.Written();
    // The mode 0600 set above keeps the warning about changed bits out, so exactly the file's text
    // and the record's description are logged.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("pass-word"), std::string::npos) << l;
      EXPECT_EQ(l.find("salt-one"), std::string::npos) << l;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Stops.

TEST(ProxyInitDeathTest, MissingFileStopsAndCreatesNothing) {
  // EXPECT_EXIT runs its statement in a child process. The exit and any change to Global() stay
  // there, while the directory on disk is shared, so the parent can check afterwards what Init
  // left in it.
  TempDir dir;
  std::string path = dir.File("absent.yaml");
  // The info line about the file comes out before the stop, with nothing after its colon because
  // nothing could be read.
  EXPECT_EXIT(
      Init(path), testing::ExitedWithCode(2),
      testutil::RegexEscape(" info get config from file:" + path + " :\n") + ".*" +
          testutil::RegexEscape(" panic Get config from file:" + path + " failed, err open " +
                                path + ": No such file or directory"));
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(ProxyInitDeathTest, WrongTypeStopsAndLeavesTheFile) {
  TempDir dir;
  std::string path = dir.File("bad.yaml");
  const std::string text = "# keep me\npprof_port: abc\n";
  WriteFile(path, text);
  // The error text has two lines, but a log message stays on one: the line break appears as the
  // four characters \x0a.
  EXPECT_EXIT(
      Init(path), testing::ExitedWithCode(2),
      testutil::RegexEscape(" panic json un marshal config failed:yaml: unmarshal errors:\\x0a"
                            "  line 2: cannot unmarshal !!str `abc` into int64"));
  // Decoding fails before the write-back, so even the comment, which a rewrite would drop, is
  // still there.
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"bad.yaml"});
}

TEST(ProxyInitDeathTest, NotYamlStops) {
  TempDir dir;
  std::string path = dir.File("bad.yaml");
  // The list is never closed, so this is a syntax error and not a wrong type, and the message has
  // no list of unmarshal errors.
  WriteFile(path, "pprof_port: [1, 2\n");
  EXPECT_EXIT(
      Init(path), testing::ExitedWithCode(2),
      testutil::RegexEscape(
          " panic json un marshal config failed:yaml: line 2: end of sequence flow not found"));
  EXPECT_EQ(ReadFile(path), "pprof_port: [1, 2\n");
}

TEST(ProxyInitDeathTest, ReadOnlyFileStopsWithTheSaveMessage) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  std::string path = dir.File("ro.yaml");
  WriteFile(path, "lang: en\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Everyone may read the file, so Init gets through loading and fails only at the write-back.
  // That is why the message speaks of saving.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // The user is switched inside the statement, hence in the child only; the parent stays root for
  // its later checks. A failed switch ends with 99, which does not pass for the expected 2.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        Init(path);
      },
      testing::ExitedWithCode(2),
      testutil::RegexEscape(" panic save config to file:" + path + " failed, err:open " + path +
                            ": Permission denied"));
  EXPECT_EQ(ReadFile(path), "lang: en\n");
}

TEST(ProxyInitDeathTest, UnreadableFileStops) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  std::string path = dir.File("secret.yaml");
  WriteFile(path, "lang: en\n");
  // The file stays with the user running the test and is closed to others, so user 65534 already
  // fails at reading. The message is therefore the one about getting the config, not the one about
  // saving it.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        Init(path);
      },
      testing::ExitedWithCode(2),
      testutil::RegexEscape(" panic Get config from file:" + path + " failed, err open " + path +
                            ": Permission denied"));
  EXPECT_EQ(ReadFile(path), "lang: en\n");
}

}  // namespace
}  // namespace proxy::configure
