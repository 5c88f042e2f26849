/*
 * Checks how configuration text is decoded into ServerCfg, how it is masked for the log, and how
 * plain YAML scalars are typed. Most tests feed short texts to Decode or MaskConfigText and
 * compare fields, the Describe form or the masked text. The tests that load a file successfully go
 * through Init with a temporary file and a captured log; they share the process-wide Global()
 * record, so they reset it before and after. The death tests let Init end a child process.
 */
#include "lib/configure/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/configure/yaml_fields.h"
#include "lib/utils/log.h"
#include "tests/testutil/files.h"
#include "tests/testutil/log_capture.h"

namespace mqlib::configure {
namespace {

// What Describe gives for an untouched ServerCfg. Values are separated by one space and an empty
// string leaves nothing between its separators, hence the runs of spaces; the text begins with a
// brace and a space because the file path comes first and is empty. The Init test patches this
// constant to build the line it expects, so a changed default has to be entered here.
constexpr const char* kDefaultsDescribed =
    "{ info zh {0.0.0.0 prod 18800 18900 19000} {localhost 3306 mysql orvix   utf8} "
    "{localhost 3306 mysql orvix   utf8} {localhost 3306 mysql orvix   utf8} "
    "{19001 cloud.orvix.net    /etc/orvix/broker-ca.pem } redis {127.0.0.1 11211} "
    "{cloud.orvix.net tcps://broker.orvix.net:1884 tcps://broker.orvix.net:1884 500 10 5 100 100} "
    "[] {tcp 127.0.0.1:6379   0 100 30 5 5}}";

using testutil::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

TEST(LibConfigure, DefaultsAsDescribed) {
  EXPECT_EQ(Describe(ServerCfg{}), kDefaultsDescribed);
}

TEST(LibConfigure, DecodesEveryRecordAndKeepsWhatIsAbsent) {
  ServerCfg cfg;
  // Decode returns an error object that tests true on failure, so ASSERT_FALSE means that the text
  // was accepted.
  ASSERT_FALSE(Decode(
      "log_level: debug\n"
      "api:\n  addr: 1.2.3.4\n  ws_port: 7\n"
      "db:\n  port: 3307\n  password: dbpw\n"
      "saas_db: {db_name: saas}\n"
      "cloud_server:\n  pprof_port: 5\n  host: example.com/\n  broker_password: bpw-secret\n"
      "  lb_request_salt: rq-secret\n  lb_response_salt: rs-secret\n  broker_ca_file: /ca.pem\n"
      "cache_type: memcache\n"
      "memcached: {port: 1}\n"
      "mqtt:\n  req_timeout: 3\n"
      "broker_lists:\n  - addr: a:1\n    addr_tls: a:2\n  - {addr: b:1}\n  -\n"
      "redis:\n  db: 2\n",
      cfg));
  EXPECT_EQ(cfg.LogLevel, "debug");
  EXPECT_EQ(cfg.Lang, "zh");
  EXPECT_EQ(cfg.Api.Addr, "1.2.3.4");
  EXPECT_EQ(cfg.Api.WsPort, 7);
  // The file gives an api mapping without this key: a mapping that is present changes only the
  // keys it names, and the other defaults inside it stay.
  EXPECT_EQ(cfg.Api.Port, 18800);
  EXPECT_EQ(cfg.Db.Port, "3307");  // an integer in the file, a string field
  EXPECT_EQ(cfg.Db.Password, "dbpw");
  EXPECT_EQ(cfg.Db.Host, "localhost");
  EXPECT_EQ(cfg.OldDb.Port, "3306");
  EXPECT_EQ(cfg.SAASDb.DbName, "saas");
  EXPECT_EQ(cfg.CloudServer.PProfPort, 5);
  EXPECT_EQ(cfg.CloudServer.Host, "example.com/");
  EXPECT_EQ(cfg.CloudServer.BrokerPassword, "bpw-secret");
  EXPECT_EQ(cfg.CloudServer.LbRequestSalt, "rq-secret");
  EXPECT_EQ(cfg.CloudServer.LbResponseSalt, "rs-secret");
  EXPECT_EQ(cfg.CloudServer.BrokerCaFile, "/ca.pem");
  EXPECT_EQ(cfg.CacheType, "memcache");
  EXPECT_EQ(cfg.Cache.Port, 1);
  EXPECT_EQ(cfg.Cache.Addr, "127.0.0.1");
  EXPECT_EQ(cfg.Mqtt.ReqTimeout, 3);
  EXPECT_EQ(cfg.Mqtt.ParallelMax, 500);
  // The bare dash at the end of the list still counts as an element. It becomes a record with
  // empty fields instead of being skipped, which makes three.
  ASSERT_EQ(cfg.BrokerList.size(), 3u);
  EXPECT_EQ(cfg.BrokerList[0].Addr, "a:1");
  EXPECT_EQ(cfg.BrokerList[0].AddrTls, "a:2");
  EXPECT_EQ(cfg.BrokerList[1].Addr, "b:1");
  EXPECT_EQ(cfg.BrokerList[1].AddrTls, "");
  EXPECT_EQ(cfg.BrokerList[2].Addr, "");
  EXPECT_EQ(cfg.Redis.Db, 2);
  EXPECT_EQ(cfg.Redis.PoolSize, 100);
  // Secrets never shown.
  std::string shown = Describe(cfg);
  // The cloud server's broker password and both salts were given values ending in the same word,
  // so one search covers all three.
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // The second broker has no TLS address and the third has neither address, so only the separating
  // space is left inside the braces of the third.
  EXPECT_NE(shown.find("[{a:1 a:2} {b:1 } { }]"), std::string::npos) << shown;
  // Three values that were set, the password and the two salts, are shown as empty: four
  // separators in a row stand between the host and the CA path.
  EXPECT_NE(shown.find("{5 example.com/    /ca.pem }"), std::string::npos) << shown;
}

TEST(LibConfigure, NullEmptiesNestedRecordsAndLists) {
  ServerCfg cfg;
  // The list is empty by default, so without this entry the check that null empties it would pass
  // even if null were ignored.
  cfg.BrokerList.push_back({"x", "y"});
  // Null is not the same as an absent key. A null api resets the whole record, so Port becomes 0
  // and not the default 18800. Under redis only addr is null: it becomes empty, while Network,
  // which is absent, keeps its default.
  ASSERT_FALSE(Decode("api:\nbroker_lists: ~\nredis:\n  addr:\n", cfg));
  EXPECT_EQ(cfg.Api.Addr, "");
  EXPECT_EQ(cfg.Api.Port, 0);
  EXPECT_EQ(cfg.Api.PProfPort, 0);
  EXPECT_TRUE(cfg.BrokerList.empty());
  EXPECT_EQ(cfg.Redis.Addr, "");
  EXPECT_EQ(cfg.Redis.Network, "tcp");
}

TEST(LibConfigure, FilePathIsNeverReadFromTheFile) {
  ServerCfg cfg;
  cfg.FilePath = "/kept";
  // Tries an empty key, the field's own name and its snake-case form. None of them reaches the
  // field, and unknown keys are no error.
  ASSERT_FALSE(Decode("\"\": /other\nFilePath: /other\nfile_path: /other\n", cfg));
  EXPECT_EQ(cfg.FilePath, "/kept");
}

TEST(LibConfigure, TypeErrorsNameTheLineAndType) {
  const std::pair<const char*, const char*> cases[] = {
      {"mqtt:\n  req_timeout: soon\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `soon` into int64"},
      {"broker_lists: {addr: x}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []configure.BrokerCfg"},
      {"broker_lists:\n  - x\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into configure.BrokerCfg"},
      {"db: [1]\nredis:\n  db: yes\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configure.DbCfg\n"
       "  line 3: cannot unmarshal !!bool `yes` into int64"},
  };
  for (const auto& [text, want] : cases) {
    ServerCfg cfg;
    auto err = Decode(text, cfg);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), want) << text;
  }
}

TEST(LibConfigure, InitSetsFilePathLogsAndLeavesTheFileAlone) {
  TempDir dir;
  std::string path = dir.File("cfg.yaml");
  // The hand-written comment and the flow-style mapping would hardly survive being parsed and
  // emitted again, so the byte comparison at the end also notices a rewrite that keeps every
  // setting.
  const std::string text =
      "# hand-written\ncloud_server:\n  host: h.example\n  broker_password: pass-word-29\n"
      "  lb_request_salt: salt-one\n  lb_response_salt: salt-two\nmqtt: {req_timeout: 4}\n";
  WriteFile(path, text);
  ::chmod(path.c_str(), 0640);
  // The expected second log line is built from the defaults, so the shared record must start from
  // them whatever ran before.
  Global() = ServerCfg{};
  {
    LogCapture cap(log::Level::Info);
    EXPECT_EQ(Init(path), 0);
    const std::vector<std::string> lines = cap.Written();
    ASSERT_EQ(lines.size(), 2u);
    // The same text with just the three secret values blanked; comment, order and flow style stay
    // as they are in the file.
    const std::string masked =
        "# hand-written\ncloud_server:\n  host: h.example\n  broker_password: \"\"\n"
        "  lb_request_salt: \"\"\n  lb_response_salt: \"\"\nmqtt: {req_timeout: 4}\n";
    // The message holds line breaks, so the expected text goes through MessageAsWritten to get the
    // form in which the log writes them.
    EXPECT_NE(lines[0].find("info " +
                            log::MessageAsWritten("get config from file:" + path + " :" + masked)),
              std::string::npos)
        << lines[0];
    // Starts from the default description and patches what the file changes. The first two
    // characters, brace and space, make way for the path; 23 and 8 are the lengths of the searched
    // pieces. The host is looked up together with the port 19001 because the same host name
    // appears again in the mqtt record.
    std::string want = kDefaultsDescribed;
    want.replace(0, 2, "{" + path + " ");
    want.replace(want.find("{19001 cloud.orvix.net "), 23, "{19001 h.example ");
    want.replace(want.find(" 500 10 "), 8, " 500 4 ");
    EXPECT_NE(lines[1].find("info global config data :" + want), std::string::npos) << lines[1];
    // Both lines are searched, since the first carries the file's text and the second the decoded
    // record: two separate ways for a secret to get out.
    for (const auto& l : lines) {
      for (const char* secret : {"pass-word-29", "salt-one", "salt-two"})
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
  EXPECT_EQ(Global().FilePath, path);
  // The record itself holds the real password; only the log lines are masked.
  EXPECT_EQ(Global().CloudServer.BrokerPassword, "pass-word-29");
  EXPECT_EQ(Global().Mqtt.ReqTimeout, 4);
  EXPECT_EQ(ReadFile(path), text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes. A new file under the common umask
  // 022 would have 0644, so 0640 also shows that the file was not replaced by a fresh one.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  Global() = ServerCfg{};
}

TEST(LibConfigureDeathTest, MissingFileStops) {
  TempDir dir;
  std::string path = dir.File("absent.yaml");
  // EXPECT_EXIT runs Init in a child process and matches its stderr. The escaped parts take the
  // path's dots literally, and the pattern between them lets through whatever the log writes
  // before the panic message.
  EXPECT_EXIT(
      Init(path), testing::ExitedWithCode(2),
      testutil::RegexEscape("get config from file:" + path + " :\n") + ".*" +
          testutil::RegexEscape("panic Get config from file:" + path + " failed, err open " + path +
                                ": No such file or directory"));
  // Init must not create the missing file. Memory changed in the child is lost with it, but a file
  // it had made would be visible here.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(LibConfigureDeathTest, WrongTypeStops) {
  TempDir dir;
  std::string path = dir.File("bad.yaml");
  WriteFile(path, "cloud_server:\n  pprof_port: abc\n");
  // The doubled backslash stands for the literal characters \x0a: the error's line break is
  // escaped in the log, so the panic message stays on one line.
  EXPECT_EXIT(
      Init(path), testing::ExitedWithCode(2),
      testutil::RegexEscape("panic json un marshal config failed:yaml: unmarshal errors:\\x0a"
                            "  line 2: cannot unmarshal !!str `abc` into int64"));
  EXPECT_EQ(ReadFile(path), "cloud_server:\n  pprof_port: abc\n");
}

// ---------------------------------------------------------------------------------------
// Masking of the file's text in log lines.

TEST(LibConfigure, DatabaseAndCachePasswordsAreNeverLogged) {
  TempDir dir;
  std::string path = dir.File("cfg.yaml");
  // Puts secrets in several shapes: on a line of their own, inside a flow mapping, behind an
  // anchor, and under the names passwd and secret. The alias at the end repeats the anchored
  // password under a key that does not sound secret, so masking by key name alone would show it.
  WriteFile(path,
            "db:\n  user: orvix\n  password: db-pass-1\n"
            "old_db: {host: old.example, password: old-db-pass-2}\n"
            "saas_db:\n  password: &s saas-pass-3\n"
            "redis:\n  addr: 127.0.0.1:6379\n  password: redis-pass-4\n"
            "memcached: {passwd: mc-pass-5, secret: mc-secret-6}\n"
            "other: *s\n");
  Global() = ServerCfg{};
  {
    LogCapture cap(log::Level::Info);
    EXPECT_EQ(Init(path), 0);
    const std::vector<std::string> lines = cap.Written();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("get config from file:" + path + " :"), std::string::npos);
    // This host shares a flow mapping with a password, so finding it shows that only the password
    // was removed and not the whole mapping.
    EXPECT_NE(lines[0].find("old.example"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("global config data :{"), std::string::npos);
    for (const auto& l : lines) {
      for (const char* secret : {"db-pass-1", "old-db-pass-2", "saas-pass-3", "redis-pass-4",
                                 "mc-pass-5", "mc-secret-6"})
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
  // Read as before: only the log lines hide them.
  EXPECT_EQ(Global().Db.Password, "db-pass-1");
  EXPECT_EQ(Global().OldDb.Password, "old-db-pass-2");
  EXPECT_EQ(Global().SAASDb.Password, "saas-pass-3");
  EXPECT_EQ(Global().Redis.Password, "redis-pass-4");
  Global() = ServerCfg{};
}

// The group server's broker has a password of its own, a secret like the cloud's; when the
// file sets none, it is the cloud's broker password (as before there was one of its own).
TEST(LibConfigure, GroupBrokerPasswordIsASecretThatFallsBackToTheBrokerPassword) {
  ServerCfg cfg;
  ASSERT_FALSE(Decode("cloud_server:\n  broker_password: cloud-pw\n", cfg));
  EXPECT_EQ(GroupBrokerPassword(cfg.CloudServer), "cloud-pw");
  // Decoded into the same record on purpose: the cloud password from the first text is absent here
  // and stays, so both are set and the group's own one must win.
  ASSERT_FALSE(Decode("cloud_server:\n  group_broker_password: group-pw\n", cfg));
  EXPECT_EQ(cfg.CloudServer.BrokerPassword, "cloud-pw");
  EXPECT_EQ(GroupBrokerPassword(cfg.CloudServer), "group-pw");
  EXPECT_EQ(Describe(cfg).find("group-pw"), std::string::npos);
  EXPECT_EQ(Describe(cfg).find("cloud-pw"), std::string::npos);
}

TEST(MaskConfigText, BlanksSecretLinesAndKeepsTheRest) {
  // Pairs of input and exact masked text. A blanked value becomes a pair of quotes and takes a
  // trailing comment and its continuation lines with it, while indentation, key quoting and a
  // missing final newline are kept. In the CRLF case the blanked line ends in a plain line feed
  // and its neighbours keep their carriage return.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"lang: zh\n", "lang: zh\n"},
      {"cloud_server:\n  host: h\n  broker_password: s3cret-pass\n  lb_request_salt: 'salt a'\n"
       "  lb_response_salt: \"salt b\" # note\n  broker_ca_file: /ca\n",
       "cloud_server:\n  host: h\n  broker_password: \"\"\n  lb_request_salt: \"\"\n"
       "  lb_response_salt: \"\"\n  broker_ca_file: /ca\n"},
      // Values over several lines: the continuation lines go too.
      {"cloud_server:\n  broker_password: |\n    line-one\n\n    line-two\n  host: h\n",
       "cloud_server:\n  broker_password: \"\"\n  host: h\n"},
      {"cloud_server:\n  broker_password:\n    plain-first\n    plain-second\nlang: zh",
       "cloud_server:\n  broker_password: \"\"\nlang: zh"},
      {"cloud_server:\n  \"broker_password\": quoted-key\n  'lb_request_salt' : single-key\n",
       "cloud_server:\n  \"broker_password\": \"\"\n  'lb_request_salt' : \"\"\n"},
      {"cloud_server:\r\n  broker_password: crlf-pass\r\n  host: h\r\n",
       "cloud_server:\r\n  broker_password: \"\"\n  host: h\r\n"},
      // Not YAML at all: the line-by-line blanking still applies.
      {"cloud_server:\n  broker_password: s3cret-pass\n  [oops\n",
       "cloud_server:\n  broker_password: \"\"\n  [oops\n"},
      // No YAML at all: a secret in flow style is blanked where it stands.
      {"{lb_request_salt: salt-x, 'broker_password': p-w}, [\n",
       "{lb_request_salt: \"\", 'broker_password': \"\"}, [\n"},
      {"cloud_server:\n  group_broker_password: g-secret\n  host: h\n",
       "cloud_server:\n  group_broker_password: \"\"\n  host: h\n"},
      // A key that only starts like a secret one is left alone.
      {"broker_password_hint: visible\n", "broker_password_hint: visible\n"},
      // Passwords of the other mappings.
      {"db:\n  user: u\n  password: db-pass\nredis:\n  password: 'r pass'\n  db: 2\n",
       "db:\n  user: u\n  password: \"\"\nredis:\n  password: \"\"\n  db: 2\n"},
      {"x:\n  passwd: p1\n  secret: s1\n  passwords: visible\n",
       "x:\n  passwd: \"\"\n  secret: \"\"\n  passwords: visible\n"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(MaskConfigText(text), want) << text;
}

// Checks what is hidden and what is kept, but not the layout, because the masked document may be
// written anew. must_keep is needed because an empty result would pass every search for a secret.
void ExpectHidden(const std::string& text, const std::vector<std::string>& secrets,
                  const std::string& must_keep) {
  std::string shown = MaskConfigText(text);
  for (const auto& s : secrets)
    EXPECT_EQ(shown.find(s), std::string::npos) << text << "\n=>\n" << shown;
  EXPECT_NE(shown.find(must_keep), std::string::npos) << text << "\n=>\n" << shown;
}

TEST(MaskConfigText, WritesTheDocumentAgainWhenLinesAreNotEnough) {
  // Flow style: no line starts with the key.
  ExpectHidden("cloud_server: {host: h.example, broker_password: s3cret-pass}\n", {"s3cret-pass"},
               "h.example");
  // An alias repeats the value elsewhere.
  ExpectHidden("cloud_server:\n  broker_password: &p s3cret-pass\n  host: h.example\nother: *p\n",
               {"s3cret-pass"}, "h.example");
  // The value again in a comment.
  ExpectHidden(
      "# old password was s3cret-pass\ncloud_server:\n  broker_password: s3cret-pass\n"
      "  host: h.example\n",
      {"s3cret-pass"}, "h.example");
  // A sequence at the key's own indentation.
  ExpectHidden(
      "cloud_server:\n  broker_password:\n  - s3cret-one\n  - s3cret-two\n  host: h.example\n",
      {"s3cret-one", "s3cret-two"}, "h.example");
  // A second document.
  ExpectHidden("lang: zh\n---\ncloud_server: {lb_response_salt: s3cret-salt, host: h.example}\n",
               {"s3cret-salt"}, "h.example");
}

TEST(LibConfigure, AStrayCommaIsNoEmptyFile) {
  // yaml-cpp alone would read this as an empty document (and a file that starts with it as
  // empty, losing every setting at the write-back).
  for (const char* text : {",", ",\ncloud_server:\n  host: h\n", "\n\n,\n"}) {
    ServerCfg cfg;
    auto err = Decode(text, cfg);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Text().find("did not find expected node content"), std::string::npos)
        << err.Text();
    // The text cannot be decoded but holds no secret, so it comes back unchanged, in contrast to a
    // result that is emptied to be on the careful side.
    EXPECT_EQ(MaskConfigText(text), text);  // and masking returns
  }
  ServerCfg cfg;
  EXPECT_EQ(Decode("\n\n,\n", cfg).Text(), "yaml: line 3: did not find expected node content");
}

TEST(MaskConfigText, ABrokenLaterDocumentHidesNothingOfTheFirst) {
  // The first document is read; the second is no YAML.
  EXPECT_EQ(MaskConfigText("cloud_server: {broker_password: s3cret-pass}\n---\n[oops\n"), "");
  // In block style the secret has a line of its own, so blanking that line is enough and even the
  // broken second document is still shown. The flow-style form above yields an empty text instead.
  EXPECT_EQ(MaskConfigText("cloud_server:\n  broker_password: s3cret-pass\n---\n[oops\n"),
            "cloud_server:\n  broker_password: \"\"\n---\n[oops\n");
}

TEST(MaskConfigText, ShowsNothingRatherThanASecret) {
  // The password is part of another value: no form of the text hides it.
  std::string shown =
      MaskConfigText("cloud_server:\n  broker_password: orvix-pw\n  host: orvix-pw.example\n");
  EXPECT_EQ(shown.find("orvix-pw"), std::string::npos) << shown;
}

// ---------------------------------------------------------------------------------------
// Plain scalars.

TEST(YamlFields, ResolvesPlainScalars) {
  // Near misses sit beside the real forms. 017 is an octal integer, but 08 has a digit that octal
  // lacks and falls through to Float. TRUE is a Bool while the mixed case tRuE is a string, and so
  // are a hex prefix without digits, a lone minus and a number with two points.
  const std::pair<const char*, PlainKind> cases[] = {
      {"", PlainKind::Null},       {"~", PlainKind::Null},
      {"NULL", PlainKind::Null},   {"yes", PlainKind::Bool},
      {"Off", PlainKind::Bool},    {"TRUE", PlainKind::Bool},
      {"y", PlainKind::Bool},      {"123", PlainKind::Int},
      {"-0x1F", PlainKind::Int},   {"0o17", PlainKind::Int},
      {"0b101", PlainKind::Int},   {"1_000", PlainKind::Int},
      {"017", PlainKind::Int},     {"1.5", PlainKind::Float},
      {"1e3", PlainKind::Float},   {".inf", PlainKind::Float},
      {"-.Inf", PlainKind::Float}, {".NaN", PlainKind::Float},
      {"08", PlainKind::Float},    {"2001-12-14", PlainKind::Timestamp},
      {"<<", PlainKind::Merge},    {"info", PlainKind::Str},
      {"1.3.6", PlainKind::Str},   {"tRuE", PlainKind::Str},
      {"0x", PlainKind::Str},      {"-", PlainKind::Str},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(ResolvePlain(s), want) << s;
}

TEST(YamlFields, ParsesIntegersInRange) {
  int64_t v = 0;
  EXPECT_TRUE(ParseYamlInt("9223372036854775807", v));
  EXPECT_EQ(v, INT64_MAX);
  // The negative limit lies one further from zero than the positive one, so a parser that reads
  // the digits as a positive int64_t and negates afterwards would fail here.
  EXPECT_TRUE(ParseYamlInt("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(ParseYamlInt("9223372036854775808", v));
  // An underscore may stand between digits, as in 1_000 above, but neither first nor last.
  EXPECT_FALSE(ParseYamlInt("_1", v));
  EXPECT_FALSE(ParseYamlInt("1_", v));
  EXPECT_TRUE(ParseYamlInt("0x7fffffffffffffff", v));
  // This is 2 to the 63rd, one more than INT64_MAX. It is refused and must not wrap round to a
  // negative number.
  EXPECT_FALSE(ParseYamlInt("0x8000000000000000", v));
  // The leading zero makes it octal, where 9 is no digit.
  EXPECT_FALSE(ParseYamlInt("09", v));
  EXPECT_FALSE(ParseYamlInt("12a", v));
}

TEST(YamlFields, TextThatIsNoUtf8IsRefused) {
  // An escaped control character beside a byte that is no UTF-8 was once read and then could
  // not be written back the same (found by fuzzing): such text is refused as a whole.
  for (const char* text : {"cloud_server:\n lb_request_salt: \"\\x01 \xdc\"\n", "lang: a\xdc\n",
                           "lang: \xc0\xaf\n", "lang: \xed\xa0\x80\n"}) {
    ServerCfg cfg;
    utils::Error err = Decode(text, cfg);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), "yaml: invalid leading UTF-8 octet");
    // A refused text stores nothing: the default stays even where the bad bytes stand in the value
    // of lang itself.
    EXPECT_EQ(cfg.Lang, "zh");
  }
  // A raw control character in a value, likewise (found by fuzzing too).
  for (const std::string& text : {std::string("lang: zh$\0_s\n", 13), std::string("lang: a\x01\n"),
                                  std::string("lang: a\x7f\n"), std::string("lang: a\xc2\x80\n"),
                                  std::string("lang: a\xef\xbf\xbf\n")}) {
    // The first text is built with its length, 13, because it contains a NUL byte at which a plain
    // C string would end.
    ServerCfg cfg;
    utils::Error err = Decode(text, cfg);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), "yaml: control characters are not allowed");
  }
  ServerCfg cfg;
  // The counterpart that must be accepted: a byte order mark in front, a tab after the colon, a
  // CRLF ending and characters of several bytes, which reach the field unchanged. Among them is
  // U+0085, which YAML allows although it is a control character.
  ASSERT_FALSE(Decode("\xef\xbb\xbflang:\t\"\xc3\xa9\xe2\x80\xa8\xc2\x85\"\r\n", cfg));
  EXPECT_EQ(cfg.Lang, "\xc3\xa9\xe2\x80\xa8\xc2\x85");
}

TEST(YamlFields, SurvivesJunk) {
  // Whatever the bytes, decoding reports an error with a text or a record (here never a
  // changed one: the junk names none of its keys), and masking returns a text that shows no
  // secret the junk holds.
  enum Outcome { Refused, Defaults };
  // Refused rows must give an error; Defaults rows are valid YAML that names no configuration key,
  // so they decode without changing anything. The 5000 opening brackets test deep nesting, which
  // has to end in an error and not in an exhausted stack. In the last row an alias repeats the
  // secret under host, so blanking the first place alone would not hide it.
  const struct {
    std::string text;
    Outcome decoded;
    const char* secret;  // in the text, never in the masked text
  } cases[] = {
      {std::string("\0\0\0", 3), Refused, nullptr},
      {"{{{{", Refused, nullptr},
      {"]]]", Refused, nullptr},
      {"&a [*a]", Refused, nullptr},
      {"*x", Refused, nullptr},
      {"!!binary x: y", Defaults, nullptr},
      {"? [a]\n: b\n", Defaults, nullptr},
      {"a: !<tag:x> {", Refused, nullptr},
      {"---\n---\n...\n", Defaults, nullptr},
      {"\xff\xfe\x00k", Refused, nullptr},
      {"- - - - -", Refused, nullptr},
      {"'unterminated", Refused, nullptr},
      {std::string(5000, '['), Refused, nullptr},
      {"cloud_server:\n  broker_password: hunter2-secret\n{{{{", Refused, "hunter2-secret"},
      {"x: 1\n---\ncloud_server:\n  lb_response_salt: &s salt-secret-2\n  host: *s\n]]]", Refused,
       "salt-secret-2"},
  };
  const std::string defaults = Describe(ServerCfg{});
  for (const auto& c : cases) {
    // Names the failing case in the output, cut to 40 characters because of the long bracket text
    // and printed in escaped form because of the raw bytes.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    ServerCfg cfg;
    utils::Error err = Decode(c.text, cfg);
    if (c.decoded == Refused) {
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.Text().empty());
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    // Holds for both outcomes: a refused text must not leave a half-filled record behind.
    EXPECT_EQ(Describe(cfg), defaults);
    std::string masked = MaskConfigText(c.text);
    // The rows without a secret have a null pointer here, which must not be passed to find.
    // Masking is still run on them, to show that it returns for such input.
    if (c.secret) {
      EXPECT_EQ(masked.find(c.secret), std::string::npos) << masked;
    }
  }
}

}  // namespace
}  // namespace mqlib::configure
