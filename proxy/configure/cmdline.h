#pragma once
// The daemon's command line: config_file, and the switches check_config and verbose, read the way
// Go's flag package reads options ("-name value", "-name=value", one or two dashes; a switch takes
// no separate value, only "-name=true" or "=false" and the like; parsing stops at the first
// argument that is no option, or after "--").

#include <string>

namespace proxy::configure {

inline constexpr const char* kDefaultConfigFile = "/etc/orvix/orvixProxy.yaml";

struct CmdLine {
  std::string ConfigFile = kDefaultConfigFile;  // config_file
  bool CheckConfig = false;                     // check_config: check the file and exit
  bool Verbose = false;                         // verbose: the libraries' own words too
  // -1: go on. Otherwise the process ends with this status after Output has been written
  // to standard error (0 after -h/-help, 2 after a bad option).
  int ExitCode = -1;
  std::string Output;
};

// Parses the arguments without side effects.
CmdLine ParseCmdLine(int argc, const char* const* argv);

// The usage text for the program name `program`.
std::string Usage(const std::string& program);

}  // namespace proxy::configure
