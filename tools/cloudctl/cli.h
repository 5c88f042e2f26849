#pragma once
// The command line of orvix-cloudctl: options, their environment variables, help texts,
// the password's sources and the exit statuses.
//
// The password is read from a file (--password-file, ORVIX_CLOUDCTL_PASSWORD_FILE) or the
// environment (ORVIX_CLOUDCTL_PASSWORD), never from the command line: any password option
// there is refused (the process list shows every argument to every user).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace cloudctl {

namespace utils = mqlib::utils;

// Exit statuses, one per kind of failure.
enum Exit : int {
  ExitOK = 0,             // done; the school answered with result code 0
  ExitResultCode = 1,     // the school answered with another result code
  ExitUsage = 2,          // bad command line (unknown or missing option, password option)
  ExitTLS = 3,            // CA file unusable, or the broker's certificate not trusted by it
  ExitUnreachable = 4,    // the broker cannot be reached
  ExitNotAuthorized = 5,  // the broker refused the user name or password
  ExitNoAnswer = 6,       // the school did not answer in time
  ExitInput = 7,          // a local file (password, body) cannot be read, or the request is
                          // larger than a school takes
  ExitTunnelEnded = 8,    // the tunnel was ended from the school's side
  ExitInterrupted = 130,  // interrupted (Ctrl-C) while waiting for an answer
};

struct Options {
  std::string command;  // relay, openapi, tunnel, token, status, watch
  bool help = false;

  // Connection (options or environment).
  std::string broker;        // --broker, ORVIX_CLOUDCTL_BROKER
  std::string caFile;        // --ca, ORVIX_CLOUDCTL_CA
  std::string user;          // --user, ORVIX_CLOUDCTL_USER
  std::string passwordFile;  // --password-file, ORVIX_CLOUDCTL_PASSWORD_FILE
  std::string school;        // --school, ORVIX_CLOUDCTL_SCHOOL
  std::string clientID;      // --client-id (default: made up per run)
  double timeout = 10;       // --timeout SECONDS: wait for an answer
  bool json = false;         // --json
  bool verbose = false;      // --verbose: the library's log at debug level on stderr

  // relay, openapi
  std::string path;  // the positional PATH
  std::string method;
  std::vector<std::string> headers;  // "Name: value"
  std::string bodyFile;              // "-" for standard input
  std::string token;                 // relay/openapi: access token passed on; token: the new one
  std::string system;                // relay only
  bool raw = false;

  // tunnel
  std::string first;  // the connect request's body: the first message for the local side
  double ping = 5;    // seconds between pings

  // token
  int64_t expire = 7200;

  // watch
  int64_t count = 0;   // stop after this many messages (0: no limit)
  double seconds = 0;  // stop after this long (0: until Ctrl-C)
};

// Reads an environment variable; nullptr when unset.
using Getenv = std::function<const char*(const char*)>;

struct ParseResult {
  Options opts;
  int exit = -1;        // -1: go on; otherwise print `message` and end with this status
  std::string message;  // the error (or the help text, with exit 0)
};

// Parses the arguments after the program name; fills unset connection settings from the
// environment and checks what the command needs.
ParseResult Parse(const std::vector<std::string>& args, const Getenv& env);

// The general help, or the help of one command.
std::string HelpText(const std::string& command);

// The broker password: the first line of the password file, else the environment variable,
// else empty (no password sent). An unreadable file fails (ExitInput).
utils::Error ReadPassword(const Options& opts, const Getenv& env, std::string& out);

// The largest request a school's proxy takes: the Maximum Packet Size it announces to its
// broker (16 MiB). The broker drops a larger request without a word, so the school never
// sees it and no answer comes.
inline constexpr size_t kSchoolMaxPacket = 16u << 20;

// The size of the PUBLISH that carries a request of `bodyLen` bytes to a topic of
// `topicLen` bytes with a response topic of `responseTopicLen` bytes (QoS 1, the Message
// Expiry Interval, the request head).
size_t RequestPacketSize(size_t topicLen, size_t responseTopicLen, size_t bodyLen);
// An error that says so when that request would be larger than a school takes.
utils::Error CheckRequestSize(size_t topicLen, size_t responseTopicLen, size_t bodyLen);

// "Name: value" -> name and value (blanks around the value removed); false when malformed.
bool SplitHeader(const std::string& text, std::string& name, std::string& value);

}  // namespace cloudctl
