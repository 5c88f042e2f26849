#include "proxy/configure/cmdline.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace proxy::configure {

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -check_config\n"
      "    \tcheck the config file as start-up reads it, print each problem and exit (0: "
      "usable, 1: not); takes no pid file and writes nothing\n"
      "  -config_file string\n"
      "    \tset config file path, default /etc/orvix/orvixProxy.yaml (default \"{}\")\n"
      "  -verbose\n"
      "    \twith -check_config: add the libraries' own words to a problem (the daemon shows "
      "them at log_level debug)\n",
      program, kDefaultConfigFile);
}

CmdLine ParseCmdLine(int argc, const char* const* argv) {
  CmdLine out;
  const std::string program = argc > 0 && argv[0] ? argv[0] : "orvix-proxy";
  auto fail = [&](const std::string& message) {
    out.ExitCode = 2;
    out.Output = message + "\n" + Usage(program);
    return out;
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is no option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));

    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "check_config" || name == "verbose") {
      bool& flag = name == "check_config" ? out.CheckConfig : out.Verbose;
      if (!has_value) {
        flag = true;
        continue;
      }
      // The boolean texts Go's strconv.ParseBool accepts.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        flag = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        flag = false;
      } else {
        return fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                    std::string(name));
      }
      continue;
    }
    if (name != "config_file") {
      if (name == "h" || name == "help") {
        out.ExitCode = 0;
        out.Output = Usage(program);
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      value = argv[++i] ? argv[i] : "";
    }
    out.ConfigFile = std::string(value);
  }
  return out;
}

}  // namespace proxy::configure
