/*
 * Checks how the command-line tool turns its arguments and environment into options, a password
 * and a size verdict, with no broker involved. Parse gets a fake environment and yields an exit
 * status, a message and the options; the status is -1 when the command should go on to run. Header
 * splitting, password reading and the packet-size arithmetic are called directly, since they are
 * separate steps from Parse. The cases share only the constant connection arguments, so they can
 * run in any order.
 */
#include "tools/cloudctl/cli.h"

#include <gtest/gtest.h>

#include <map>

#include "testutil/files.h"

namespace cloudctl {
namespace {

// An environment of our own, so the machine's variables never reach a case.
struct fakeEnv {
  // Looked up afresh on each call, so a test may change it after calling get().
  std::map<std::string, std::string> vars;
  // The returned function holds a pointer to this object, which must outlive it. An unset name
  // gives nullptr, as getenv does, which is distinct from a variable set to an empty string.
  Getenv get() const {
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// A tcps broker needs --ca, so both are here; cases about a missing setting spell out their own
// arguments instead.
const std::vector<std::string> kConn = {
    "--broker", "tcps://localhost:1884", "--ca", "/ca.pem", "--school", "u1"};

// The connection goes at the end so that the command under test stays the first argument.
std::vector<std::string> with(std::vector<std::string> args) {
  args.insert(args.end(), kConn.begin(), kConn.end());
  return args;
}

TEST(CloudctlCli, PasswordOnTheCommandLineIsRefusedInEveryForm) {
  fakeEnv env;
  // The separate "secret" that follows stands as the value of the forms without "=".
  for (const auto& arg : {"--password", "--password=secret", "-p", "--pass=x", "--passwd"}) {
    ParseResult r = Parse(with({"status", arg, "secret"}), env.get());
    EXPECT_EQ(r.exit, ExitUsage) << arg;
    EXPECT_NE(r.message.find("--password-file"), std::string::npos) << arg;
    EXPECT_NE(r.message.find("ORVIX_CLOUDCTL_PASSWORD"), std::string::npos) << arg;
    // Refused before anything else is looked at, also without a command or the connection.
    EXPECT_EQ(Parse({arg}, env.get()).exit, ExitUsage) << arg;
  }
}

TEST(CloudctlCli, UsageErrorsNameWhatToDo) {
  fakeEnv env;
  struct tc {
    std::vector<std::string> args;
    std::string says;
  };
  // Each case has one thing wrong, and `says` is a part of the expected message. The
  // missing-school case uses tcp, which needs no --ca. The bare --timeout case must not go through
  // with(): "--broker" would then follow it and could be taken as its value.
  const std::vector<tc> cases = {
      {{}, "no command given"},
      {{"reboot"}, "unknown command \"reboot\""},
      {with({"status", "--frobnicate"}), "unknown option --frobnicate"},
      {{"status", "--school", "u1", "--ca", "/ca"}, "ORVIX_CLOUDCTL_BROKER"},
      {{"status", "--broker", "tcp://h:1883"}, "ORVIX_CLOUDCTL_SCHOOL"},
      {{"status", "--broker", "tcps://h:1884", "--school", "u1"}, "--ca FILE"},
      {with({"relay"}), "relay wants one PATH"},
      {with({"relay", "/a", "/b"}), "relay wants one PATH"},
      {with({"status", "extra"}), "takes no argument \"extra\""},
      {with({"status", "--raw"}), "--raw does not apply to status"},
      {with({"openapi", "/x", "--system", "s"}), "--system does not apply to openapi"},
      {with({"token"}), "--token T"},
      {with({"relay", "/x", "--header", "no colon"}), "\"Name: value\""},
      {with({"relay", "/x", "--header", "Bad Name: v"}), "\"Name: value\""},
      {with({"status", "--timeout", "0"}), "--timeout wants a number"},
      {with({"status", "--timeout", "soon"}), "--timeout wants a number"},
      {with({"watch", "--count", "-1"}), "--count wants a whole number"},
      {{"status", "--timeout"}, "option --timeout wants a value"},
      {with({"status", "--json=yes"}), "--json takes no value"},
      {{"status", "--broker", "tcp://h", "--school", "s/i/#"}, "is not a UUID"},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse(c.args, env.get());
    EXPECT_EQ(r.exit, ExitUsage) << c.says;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
}

TEST(CloudctlCli, HelpForEveryCommand) {
  fakeEnv env;
  EXPECT_EQ(Parse({"--help"}, env.get()).exit, ExitOK);
  EXPECT_NE(Parse({"-h"}, env.get()).message.find("exit status"), std::string::npos);
  for (const std::string cmd : {"relay", "openapi", "tunnel", "token", "status", "watch"}) {
    ParseResult r = Parse({cmd, "--help"}, env.get());  // no connection settings needed
    EXPECT_EQ(r.exit, ExitOK) << cmd;
    // rfind from position 0 can match only at the start, so 0 means the message begins with this
    // text.
    EXPECT_EQ(r.message.rfind("usage: orvix-cloudctl " + cmd, 0), 0u) << r.message;
  }
}

TEST(CloudctlCli, OptionsAndEnvironment) {
  fakeEnv env;
  env.vars = {{"ORVIX_CLOUDCTL_BROKER", "tcp://env:1883"},
              {"ORVIX_CLOUDCTL_SCHOOL", "env-school"},
              {"ORVIX_CLOUDCTL_USER", "cloud"},
              {"ORVIX_CLOUDCTL_PASSWORD_FILE", "/run/pw"}};
  // Mixes "--name=value" with "--name value", puts the path between options, and passes "-" as a
  // value although it looks like an option.
  ParseResult r = Parse({"relay", "--method=PUT", "/lessons?day=1", "--header", "X-A:  1 ",
                         "--body", "-", "--json", "--raw", "--timeout", "2.5"},
                        env.get());
  ASSERT_EQ(r.exit, -1) << r.message;
  EXPECT_EQ(r.opts.command, "relay");
  EXPECT_EQ(r.opts.path, "/lessons?day=1");
  EXPECT_EQ(r.opts.method, "PUT");
  // Parse keeps the header as typed; trimming the blanks is left to SplitHeader.
  EXPECT_EQ(r.opts.headers, std::vector<std::string>{"X-A:  1 "});
  EXPECT_EQ(r.opts.bodyFile, "-");
  EXPECT_TRUE(r.opts.json && r.opts.raw);
  EXPECT_DOUBLE_EQ(r.opts.timeout, 2.5);
  EXPECT_EQ(r.opts.broker, "tcp://env:1883");
  EXPECT_EQ(r.opts.school, "env-school");
  EXPECT_EQ(r.opts.user, "cloud");
  EXPECT_EQ(r.opts.passwordFile, "/run/pw");

  // An option given wins over the environment.
  r = Parse({"watch", "--broker", "tcp://opt:1883", "--count", "3"}, env.get());
  ASSERT_EQ(r.exit, -1) << r.message;
  EXPECT_EQ(r.opts.broker, "tcp://opt:1883");
  EXPECT_EQ(r.opts.count, 3);
}

TEST(CloudctlCli, HeaderSplitting) {
  std::string n, v;
  ASSERT_TRUE(SplitHeader("Content-Type:  application/json \t", n, v));
  EXPECT_EQ(n, "Content-Type");
  EXPECT_EQ(v, "application/json");
  ASSERT_TRUE(SplitHeader("X-Empty:", n, v));
  EXPECT_EQ(v, "");
  // The last entry gives its length, 6, because a string built from the bare literal would end at
  // the NUL and become the valid "X: a".
  const std::vector<std::string> bad = {":v", "X Y: v", "X: a\r\nInjected: 1",
                                        std::string("X: a\0b", 6)};
  for (const auto& b : bad) {
    EXPECT_FALSE(SplitHeader(b, n, v)) << b;
  }
}

TEST(CloudctlCli, PasswordFromFileThenEnvironment) {
  testutil::TempDir dir;
  fakeEnv env;
  env.vars["ORVIX_CLOUDCTL_PASSWORD"] = "from-env";
  Options o;
  std::string pw;

  // An error converts to true, so ASSERT_FALSE here means the read succeeded.
  ASSERT_FALSE(ReadPassword(o, env.get(), pw));
  EXPECT_EQ(pw, "from-env");

  o.passwordFile = dir.File("pw");
  testutil::WriteFile(o.passwordFile, "from-file\r\nsecond line\n");
  ASSERT_FALSE(ReadPassword(o, env.get(), pw));
  EXPECT_EQ(pw, "from-file");  // the file wins; its first line only

  // The environment password is still set, yet an unreadable file is an error and not a reason to
  // fall back to it.
  o.passwordFile = dir.File("missing");
  utils::Error err = ReadPassword(o, env.get(), pw);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cannot read the password file"), std::string::npos);

  // With neither source set, the password is empty and that is no error.
  env.vars.clear();
  o.passwordFile.clear();
  ASSERT_FALSE(ReadPassword(o, env.get(), pw));
  EXPECT_EQ(pw, "");
}

}  // namespace
}  // namespace cloudctl

namespace cloudctl {
namespace {

// The size of a request's PUBLISH, counted by hand: fixed header 1 + remaining length,
// topic length 2 + topic, packet identifier 2, properties length 1 + Response Topic
// (1 + 2 + its length) + Message Expiry 5, the request head as hex 6, the body.
TEST(CloudctlLimits, RequestPacketSizeIsWhatThePublishCarries) {
  // 51 bytes follow the length field, which fits in one byte up to 127, so the total is 53. With
  // the 1000-byte body 1051 follow, the field takes two bytes and the total is 1054.
  EXPECT_EQ(RequestPacketSize(12, 20, 0), 1u + 1 + (2 + 12 + 2 + 1 + 28 + 6));
  EXPECT_EQ(RequestPacketSize(12, 20, 1000), 1u + 2 + (2 + 12 + 2 + 1 + 28 + 6 + 1000));
}

// A request larger than a school takes is refused before anything is sent, with a message
// that says why: the broker would drop it and no answer would ever come.
TEST(CloudctlLimits, RequestOverTheSchoolsLimitIsRefused) {
  // Topic "s/i/u1/4" and a response base of 30 bytes: 1 + 4 + (2 + 8 + 2 + 1 + 38 + 6).
  const size_t fits = kSchoolMaxPacket - 62;
  // The 62 bytes of overhead are 1 + 4 + 57; the length field takes four bytes because more than
  // 2097151 follow it. The limit itself is still accepted, and one byte more is refused.
  EXPECT_EQ(RequestPacketSize(8, 30, fits), kSchoolMaxPacket);
  EXPECT_FALSE(CheckRequestSize(8, 30, fits));
  utils::Error err = CheckRequestSize(8, 30, fits + 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "the request would be 16777217 bytes on the wire, more than the 16777216 bytes a "
            "school's proxy takes (the broker would drop it without an answer): send a smaller "
            "body");
}

// The number is written out here and in the refusal text above, so a change of kSchoolMaxPacket
// must be made in both.
TEST(CloudctlLimits, HelpNamesTheLimit) {
  EXPECT_NE(HelpText("").find("at most 16 MiB (16777216 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace cloudctl
