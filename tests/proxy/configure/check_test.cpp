#include "proxy/configure/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testutil/files.h"

namespace proxy::configure {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A usable file for a folder holding ca.pem.
std::string GoodFile(const std::string& dir) {
  return "pprof_port: 19001\n"
         "log_level: info\n"
         "cloud_server:\n"
         "  host: cloud.example\n"
         "  broker_password: pw-4711\n"
         "  lb_request_salt: rs-4711\n"
         "  lb_response_salt: ss-4711\n"
         "  broker_ca_file: " +
         dir +
         "/ca.pem\n"
         "mqtt:\n"
         "  parallel_max: 500\n";
}

// Changes the first match and returns the text untouched if `from` does not occur, so a row whose
// pattern no longer fits GoodFile would test the unmodified text.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class CheckConfig : public testing::Test {
 protected:
  void SetUp() override {
    // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one. openssl
    // must be on the PATH; otherwise the assertion below ends the test before its body runs.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -subj /CN=test-ca -days 1 -keyout '" +
        dir_.File("ca.key") + "' -out '" + dir_.File("ca.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WriteFile(dir_.File("not-pem.pem"), "just text\n");
  }
  TempDir dir_;
};

// Each file is checked as start-up reads it; the exit status and one line per key that is
// wrong; the file is left as it was, byte for byte, and nothing is written beside it.
TEST_F(CheckConfig, TableOfGoodAndBadFiles) {
  const std::string good = GoodFile(dir_.Path());
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    int rc;
    std::vector<std::string> lines;  // each must be a line of the output
  };
  const std::vector<Case> cases = {
      {"good", good, 0, {}},
      {"unknown keys and comments are fine", "# hand edited\nextra: 1\n" + good, 0, {}},
      {"unknown level is a warning only",
       Replace(good, "log_level: info", "log_level: verbose"),
       0,
       {"warning: log_level: \"verbose\" names no level, info is used"}},
      {"port as text",
       Replace(good, "pprof_port: 19001", "pprof_port: abc"),
       1,
       {"error: pprof_port: line 1: cannot unmarshal !!str `abc` into int64"}},
      {"wrong types in both records",
       Replace(Replace(good, "parallel_max: 500", "parallel_max: [1]"), "host: cloud.example",
               "host: {a: 1}\n  pprof_port: x"),
       1,
       {"error: cloud_server.host: line 4: cannot unmarshal !!map into string",
        "error: cloud_server.pprof_port: line 5: cannot unmarshal !!str `x` into int64",
        "error: mqtt.parallel_max: line 11: cannot unmarshal !!seq into int64"}},
      {"list items by index",
       good + "broker_lists:\n  - addr: a\n  - addr: [b]\n",
       1,
       {"error: broker_lists[1].addr: line 13: cannot unmarshal !!seq into string"}},
      {"CA file missing",
       Replace(good, "/ca.pem", "/gone.pem"),
       1,
       {"error: cloud_server.broker_ca_file: " + dir_.Path() +
        "/gone.pem unusable: No such file or directory; give the path of the brokers' CA "
        "certificate (a PEM file)"}},
      // What happened and what to do, without the TLS library's words.
      {"CA file no certificate",
       Replace(good, "/ca.pem", "/not-pem.pem"),
       1,
       {"error: cloud_server.broker_ca_file: " + dir_.Path() +
        "/not-pem.pem unusable: it holds no PEM certificate; give the brokers' CA certificate "
        "in PEM form (text from \"-----BEGIN CERTIFICATE-----\" to \"-----END "
        "CERTIFICATE-----\")"}},
      {"CA file empty",
       Replace(good, dir_.Path() + "/ca.pem", "\"\""),
       1,
       {"error: cloud_server.broker_ca_file: empty: give the path of the brokers' CA "
        "certificate (a PEM file)"}},
      // A key that is not there, and one that is there with no value.
      {"secrets missing or empty",
       Replace(Replace(good, "  broker_password: pw-4711\n", ""), "lb_response_salt: ss-4711",
               "lb_response_salt:"),
       1,
       {"error: cloud_server.broker_password: missing: the daemon cannot reach the cloud "
        "without it; add \"broker_password: VALUE\" under cloud_server",
        "error: cloud_server.lb_response_salt: empty: the daemon cannot reach the cloud "
        "without it; give it its value"}},
      // No mapping: the decoder's line, and what the file should look like.
      {"no mapping",
       "just some words\n",
       1,
       {"error: (document): line 1: cannot unmarshal !!str `just so...` into "
        "configure.ServerCfg",
        "error: (document): the file is no mapping of keys: write one \"key: value\" per "
        "line, such as \"log_level: info\""}},
      {"cloud_server no mapping",
       Replace(good, "cloud_server:\n", "cloud_server: x\nold:\n"),
       1,
       {"error: cloud_server: line 3: cannot unmarshal !!str `x` into "
        "configure.CloudServerCfg",
        "error: cloud_server: this key holds keys of its own: write each as \"key: value\" "
        "on a line of its own below it, indented"}},
      {"escaped non-breaking space and separators",
       Replace(good, "log_level: info", "log_level: info\nlang: \"a\\_b\\Nc\\Ld\\Pe\""),
       0,
       {}},
      {"group server's broker password the cloud's",
       Replace(good, "  broker_password: pw-4711\n",
               "  broker_password: pw-4711\n  group_broker_password: pw-4711\n"),
       0,
       {"warning: cloud_server.group_broker_password: the same as cloud_server.broker_password: "
        "the group server's broker learns the cloud's broker password"}},
      {"group server's broker password of its own",
       Replace(good, "  broker_password: pw-4711\n",
               "  broker_password: pw-4711\n  group_broker_password: gpw-0815\n"),
       0,
       {}},
      {"no YAML", "a: [\n", 1, {}},
      {"unreadable file", "", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File("orvix.yaml");
    std::remove(path.c_str());
    std::string target = path;
    if (c.content.empty()) {
      // Unreadable even for root: a folder where the file should be.
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      WriteFile(path, c.content);
      ::chmod(path.c_str(), 0640);
    }
    auto entriesBefore = dir_.Entries();
    struct stat before {};
    ::stat(path.c_str(), &before);

    std::string out;
    int rc = RunCheckConfig(path, out);
    EXPECT_EQ(rc, c.rc) << out;
    for (const auto& line : c.lines) {
      EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos)
          << "want line: " << line << "\ngot:\n"
          << out;
    }
    // One line per problem, then the verdict.
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    if (c.rc == 0) {
      EXPECT_EQ(out.substr(out.size() - 5), ": ok\n") << out;
    } else {
      EXPECT_NE(out.find("error: "), std::string::npos) << out;
      EXPECT_NE(out.find(" error(s)\n"), std::string::npos) << out;
    }
    EXPECT_EQ(lines, c.lines.size() + 1 + (c.rc == 1 && c.lines.empty() ? 1 : 0)) << out;
    // Untouched: content, permission bits and the folder's entries (no temporary files).
    if (!c.content.empty()) {
      EXPECT_EQ(ReadFile(path), c.content);
      struct stat after {};
      ::stat(path.c_str(), &after);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
      ::rmdir(path.c_str());
    }
    EXPECT_EQ(dir_.Entries().size(), entriesBefore.size() - (c.content.empty() ? 1 : 0));
    // Secrets never appear in what it prints.
    EXPECT_EQ(out.find("4711"), std::string::npos) << out;
  }
}

// The TLS library's own words only with -verbose.
TEST_F(CheckConfig, LibraryWordsOnlyWhenVerbose) {
  std::string path = dir_.File("orvix.yaml");
  WriteFile(path, Replace(GoodFile(dir_.Path()), "/ca.pem", "/not-pem.pem"));
  std::string quiet, verbose;
  EXPECT_EQ(RunCheckConfig(path, quiet), 1);
  EXPECT_EQ(RunCheckConfig(path, verbose, true), 1);
  EXPECT_EQ(quiet.find("routines"), std::string::npos) << quiet;
  EXPECT_NE(verbose.find("\") (error:"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("PEM routines"), std::string::npos) << verbose;
}

// The write-back runs in memory: a record that start-up could not write back is an error
// (the daemon would stop with "yaml marshal to file:..."), one it can is none.
TEST(CheckWriteBack, RefusesWhatStartUpCouldNotWriteBack) {
  ServerCfg good;
  good.Lang =
      "a\xc2\xa0"
      "b";
  EXPECT_TRUE(CheckWriteBack(good).empty());
  ServerCfg bad;
  bad.Lang =
      "a\xa0"
      "b";  // no UTF-8
  auto problems = CheckWriteBack(bad);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].error);
  EXPECT_EQ(problems[0].key, "config_file");
  EXPECT_NE(problems[0].text.find("start-up could not write the file back ("), std::string::npos)
      << problems[0].text;
}

}  // namespace
}  // namespace proxy::configure
