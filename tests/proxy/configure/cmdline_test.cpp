/*
 * Checks how command-line arguments become a CmdLine record: which options are taken, where option
 * parsing ends, and which text and exit code come with help or a wrong option. The tests send
 * their arguments through Parse, which puts the program name in front, and compare the fields of
 * the result. An ExitCode of -1 means that the program goes on, 0 comes with the usage text, and 2
 * with an error line followed by that text.
 */
#include "proxy/configure/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

namespace proxy::configure {
namespace {

// Compared byte for byte, with a tab after the four spaces of each description line. It is also
// the tail of the error outputs below, so a changed option text has to be changed here once.
const std::string kUsage =
    "Usage of orvix-proxy:\n"
    "  -check_config\n"
    "    \tcheck the config file as start-up reads it, print each problem and exit (0: usable, "
    "1: not); takes no pid file and writes nothing\n"
    "  -config_file string\n"
    "    \tset config file path, default /etc/orvix/orvixProxy.yaml (default "
    "\"/etc/orvix/orvixProxy.yaml\")\n"
    "  -verbose\n"
    "    \twith -check_config: add the libraries' own words to a problem (the daemon shows them "
    "at log_level debug)\n";

// The list is taken by value so that the program name can go in front, as in main's argv. Unlike
// that array it has no null pointer at the end, so the parser has to go by the count.
CmdLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "orvix-proxy");
  return ParseCmdLine(static_cast<int>(args.size()), args.data());
}

TEST(CmdLine, UsageText) {
  EXPECT_EQ(Usage("orvix-proxy"), kUsage);
}

TEST(CmdLine, ParsesTheOption) {
  // A value starts after the first "=", so "-config_file=a=b" gives "a=b", and an empty value is
  // kept instead of the default. Of two values the later one wins.
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{}, "/etc/orvix/orvixProxy.yaml"},
      {{"-config_file", "/a.yaml"}, "/a.yaml"},
      {{"--config_file", "/a.yaml"}, "/a.yaml"},
      {{"-config_file=/b.yaml"}, "/b.yaml"},
      {{"--config_file=/b.yaml"}, "/b.yaml"},
      {{"-config_file=a=b"}, "a=b"},
      {{"-config_file="}, ""},
      {{"-config_file", ""}, ""},
      {{"-config_file", "-x"}, "-x"},  // the next argument is the value, whatever it looks like
      {{"-config_file", "/a", "-config_file", "/b"}, "/b"},
      // Options end at the first other argument, at "-" and after "--".
      {{"extra", "-config_file", "/a"}, "/etc/orvix/orvixProxy.yaml"},
      {{"-", "-config_file", "/a"}, "/etc/orvix/orvixProxy.yaml"},
      {{"--", "-config_file", "/a"}, "/etc/orvix/orvixProxy.yaml"},
      {{"-config_file", "/a", "extra", "-unknown"}, "/a"},
  };
  for (const auto& [args, want] : cases) {
    CmdLine got = Parse(args);
    std::string shown;
    // The joined arguments name the failing row; args[0] would not do, as the first row has no
    // arguments.
    for (auto a : args) shown += std::string(a) + " ";
    EXPECT_EQ(got.ExitCode, -1) << shown;
    EXPECT_EQ(got.Output, "") << shown;
    EXPECT_EQ(got.ConfigFile, want) << shown;
  }
}

// -check_config is a switch: no separate value; "=true"/"=false" in Go's spellings.
TEST(CmdLine, CheckConfigSwitch) {
  // As with the path, the last setting wins: "-check_config" followed by "-check_config=F" ends as
  // false.
  const std::tuple<std::vector<const char*>, bool, const char*> cases[] = {
      {{}, false, "/etc/orvix/orvixProxy.yaml"},
      {{"-check_config"}, true, "/etc/orvix/orvixProxy.yaml"},
      {{"--check_config", "-config_file", "/a"}, true, "/a"},
      {{"-config_file", "/a", "-check_config"}, true, "/a"},
      {{"-check_config", "/a"}, true, "/etc/orvix/orvixProxy.yaml"},  // "/a" ends the options
      {{"-check_config=true"}, true, "/etc/orvix/orvixProxy.yaml"},
      {{"-check_config=1"}, true, "/etc/orvix/orvixProxy.yaml"},
      {{"-check_config=false"}, false, "/etc/orvix/orvixProxy.yaml"},
      {{"-check_config", "-check_config=F"}, false, "/etc/orvix/orvixProxy.yaml"},
  };
  for (const auto& [args, check, file] : cases) {
    CmdLine got = Parse(args);
    std::string shown;
    for (auto a : args) shown += std::string(a) + " ";
    EXPECT_EQ(got.ExitCode, -1) << shown;
    EXPECT_EQ(got.CheckConfig, check) << shown;
    EXPECT_EQ(got.ConfigFile, file) << shown;
  }
  // -verbose likewise.
  EXPECT_FALSE(Parse({"-check_config"}).Verbose);
  EXPECT_TRUE(Parse({"-check_config", "--verbose"}).Verbose);
  EXPECT_TRUE(Parse({"-verbose=true", "-check_config"}).Verbose);
  EXPECT_FALSE(Parse({"-verbose", "-verbose=0"}).Verbose);
  EXPECT_EQ(Parse({"-verbose=loud"}).ExitCode, 2);
  // The message names the option with a single dash, and the usage text follows it.
  CmdLine bad = Parse({"-check_config=maybe"});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_EQ(bad.Output, "invalid boolean value \"maybe\" for -check_config\n" + kUsage);
}

TEST(CmdLine, HelpAndErrors) {
  // An unknown option is reported with one dash and without its value, so "--unknown=5" becomes
  // "-unknown", while bad syntax is quoted as typed. Names are case-sensitive, and help is
  // honoured after a valid option too.
  const std::tuple<std::vector<const char*>, int, std::string> cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-help=yes"}, 0, kUsage},
      {{"-config_file", "/a", "-h"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--unknown=5"}, 2, "flag provided but not defined: -unknown\n" + kUsage},
      {{"-Config_file", "/a"}, 2, "flag provided but not defined: -Config_file\n" + kUsage},
      {{"-config_file", "/a", "-v"}, 2, "flag provided but not defined: -v\n" + kUsage},
      {{"-config_file"}, 2, "flag needs an argument: -config_file\n" + kUsage},
      {{"--config_file"}, 2, "flag needs an argument: -config_file\n" + kUsage},
      {{"---config_file"}, 2, "bad flag syntax: ---config_file\n" + kUsage},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
      {{"--=x"}, 2, "bad flag syntax: --=x\n" + kUsage},
  };
  for (const auto& [args, code, output] : cases) {
    CmdLine got = Parse(args);
    // args[0] labels the row, so a row added here needs at least one argument.
    EXPECT_EQ(got.ExitCode, code) << args[0];
    EXPECT_EQ(got.Output, output) << args[0];
  }
}

}  // namespace
}  // namespace proxy::configure
