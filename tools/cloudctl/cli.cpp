#include "tools/cloudctl/cli.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "lib/mq/cloud_conn.h"

namespace cloudctl {

namespace {

// Parse checks the command against this set. The same names are matched in HelpText, in the
// options' command lists and in command::run, so a new command has to be added in those places
// too.
const std::set<std::string> kCommands = {"relay", "openapi", "tunnel", "token", "status", "watch"};

// Options that would put the password on the command line.
const std::set<std::string> kPasswordOptions = {"--password", "--pass", "--passwd",         "--pw",
                                                "-p",         "-P",     "--broker-password"};

// The text is fixed: what was typed after the option is not repeated in the message.
const char* kPasswordRefused =
    "a password is never taken from the command line (every user can read it in the process "
    "list): put it in a file and give --password-file FILE, or set ORVIX_CLOUDCTL_PASSWORD";

// The defaults and exit statuses in this text are written out by hand. They have to follow the
// initialisers in Options (timeout 10) and the Exit enum when those change.
const char* kGeneralHelp =
    R"(orvix-cloudctl: talks to one school's orvix-proxy over the broker, as the cloud does.

usage: orvix-cloudctl COMMAND [options]

commands:
  relay PATH     an HTTP call to the school's local HTTP API; prints the result and the answer
  openapi PATH   the same through the school's open API
  tunnel         an interactive WebSocket session with the school's tunnel endpoint
  token          pushes a new access token to the school
  status         asks for the school's node status and prints it
  watch          prints the school's hellos, status and will as they come

connection options (or their environment variables):
  --broker URL          broker URL, e.g. tcps://broker.example:1884   ORVIX_CLOUDCTL_BROKER
  --ca FILE             PEM file of the CA that signs the broker's certificate
                        (the only one trusted; needed for tcps/ssl)    ORVIX_CLOUDCTL_CA
  --user NAME           broker user name                              ORVIX_CLOUDCTL_USER
  --password-file FILE  file whose first line is the broker password  ORVIX_CLOUDCTL_PASSWORD_FILE
                        or the password itself in                     ORVIX_CLOUDCTL_PASSWORD
                        (never on the command line: a password option is refused)
  --school UUID         the school: its local server's UUID           ORVIX_CLOUDCTL_SCHOOL
  --client-id ID        MQTT client ID (default: cloudctl-<host>-<pid>-<random>)
  --timeout SECONDS     how long to wait for the school's answer (default 10)
  --json                output for scripts: one JSON object per line
  --verbose             the messaging library's log (debug level) on standard error
  -h, --help            this text; COMMAND --help: that command's

limits:
  A school's proxy takes requests of at most 16 MiB (16777216 bytes) on the wire, body,
  topic and head together: it announces that Maximum Packet Size to its broker, which drops
  a larger request without an answer. relay and openapi refuse to send one (status 7).

exit status:
  0  done; the school answered with result code 0
  1  the school answered with another result code (printed with its name)
  2  bad command line (unknown or missing option, a password option)
  3  the CA file is unusable, or the broker's certificate is not trusted by it
  4  the broker cannot be reached
  5  the broker refused the user name or password
  6  the school did not answer in time
  7  a local file (password, body) cannot be read, or the request is larger than a school
     takes
  8  the tunnel was ended from the school's side
  130 interrupted while waiting for an answer
)";

const char* kRelayHelp = R"(usage: orvix-cloudctl relay PATH [options]

Sends an HTTP call (message 4) to the school's local HTTP API through its proxy and prints
the result code with its name, then the answer's body. The proxy calls
http://127.0.0.1:18089/api2<PATH>?access_token=<token> on the school's box.

  --method M          HTTP method (default GET; POST when a body is given)
  --header 'N: v'     a request header (repeatable)
  --body FILE         the request body, JSON, from FILE ('-': standard input)
  --token T           the access token passed on to the local server
  --system S          call the local HTTPS endpoint (https://127.0.0.1<PATH>) instead
  --raw               the answer's bytes only, nothing else
  plus the connection options (orvix-cloudctl --help)
)";

const char* kOpenAPIHelp = R"(usage: orvix-cloudctl openapi PATH [options]

Sends an open-API call (message 16) through the school's proxy, which calls
http://127.0.0.1:18090<PATH>?access_token=<token>&peer=2 on the school's box, and prints the
result code with its name, then the answer's body.

  --method M          HTTP method (default GET; POST when a body is given)
  --header 'N: v'     a request header (repeatable)
  --body FILE         the request body, JSON, from FILE ('-': standard input)
  --token T           the access token passed on to the local server
  --raw               the answer's bytes only, nothing else
  plus the connection options (orvix-cloudctl --help)
)";

const char* kTunnelHelp = R"(usage: orvix-cloudctl tunnel [options]

Opens a WebSocket session with the school's tunnel endpoint (ws://127.0.0.1:18081/wss on
the school's box) through its proxy. Every line typed is sent as one text message; every
frame received is printed ("< " then the text; binary data as hex). Pings keep the session
open. Ctrl-D (or Ctrl-C) closes it and waits for the proxy's end notice.

  --first TEXT        the session's first message (the connect request's body)
  --ping SECONDS      seconds between pings (default 5; the proxy ends a session after 11 s
                      without a message or ping)
  plus the connection options (orvix-cloudctl --help)
)";

const char* kTokenHelp = R"(usage: orvix-cloudctl token --token T [--expire SECONDS] [options]

Pushes a new access token (message 101) to the school's proxy, which hands it to the local
server. The proxy does not answer this message: success means the broker took it.

  --token T           the new token (required)
  --expire SECONDS    its lifetime as told to the school (default 7200)
  plus the connection options (orvix-cloudctl --help)
)";

const char* kStatusHelp = R"(usage: orvix-cloudctl status [options]

Asks the school's proxy to publish its node status again (message 14) and prints it: online
or offline, client ID, broker, version and addresses. When no fresh status comes in time,
prints the retained one and ends with status 6.

  plus the connection options (orvix-cloudctl --help)
)";

const char* kWatchHelp = R"(usage: orvix-cloudctl watch [options]

Prints, with times, what the school's proxy publishes: its hellos and status (online), its
will (offline), its join and token requests, and the broker connection's losses.

  --count N           stop after N messages
  --seconds S         stop after S seconds (default: until Ctrl-C)
  plus the connection options (orvix-cloudctl --help)
)";

// One row of the option table. Parse uses takesValue while it walks the arguments, and the other
// two members only after the command is known.
struct optionSpec {
  // True: the value is what follows '=', or else the next argument. False: "--json=x" is an error.
  bool takesValue;
  std::set<std::string> commands;                                // empty: every command
  std::function<std::string(Options&, const std::string&)> set;  // error text or ""
};

// Accepts what strtod accepts, so "2.5" and "1e3" (1000) both pass, while "5s" fails because
// parsing stops at the 's'. On an error `out` keeps its old value and the returned text names the
// option.
std::string parseSeconds(const std::string& v, double& out, const std::string& name) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v.c_str(), &end);
  // The empty string needs its own test, since strtod then leaves `end` on the terminating zero,
  // just as after a good number. NaN would slip through both comparisons, so isfinite has to catch
  // it. The upper limit is 365 days, 31536000 seconds.
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(d) || d <= 0 || d > 86400 * 365) {
    return fmt::format("{} wants a number of seconds above 0, not \"{}\"", name, v);
  }
  out = d;
  return "";
}

// Stricter than parseSeconds: from_chars takes no leading blank, no '+' and no exponent, so "1e3"
// stops at the 'e' and is refused. A number too large for int64_t is reported in r.ec, and "-5"
// parses but fails the n < 0 test. Zero is allowed.
std::string parseCount(const std::string& v, int64_t& out, const std::string& name) {
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) {
    return fmt::format("{} wants a whole number of 0 or more, not \"{}\"", name, v);
  }
  out = n;
  return "";
}

// Built once, on the first call. In the short setters the comma operator does the assignment first
// and then yields "", which means no error. Setters run in the order the options were given, so a
// repeated option overwrites its earlier value, except --header, which appends.
const std::map<std::string, optionSpec>& specs() {
  static const std::map<std::string, optionSpec> m = {
      {"--broker", {true, {}, [](Options& o, const std::string& v) { return o.broker = v, ""; }}},
      {"--ca", {true, {}, [](Options& o, const std::string& v) { return o.caFile = v, ""; }}},
      {"--user", {true, {}, [](Options& o, const std::string& v) { return o.user = v, ""; }}},
      {"--password-file",
       {true, {}, [](Options& o, const std::string& v) { return o.passwordFile = v, ""; }}},
      {"--school", {true, {}, [](Options& o, const std::string& v) { return o.school = v, ""; }}},
      {"--client-id",
       {true, {}, [](Options& o, const std::string& v) { return o.clientID = v, ""; }}},
      {"--timeout",
       {true,
        {},
        [](Options& o, const std::string& v) { return parseSeconds(v, o.timeout, "--timeout"); }}},
      {"--json", {false, {}, [](Options& o, const std::string&) { return o.json = true, ""; }}},
      {"--verbose",
       {false, {}, [](Options& o, const std::string&) { return o.verbose = true, ""; }}},
      {"--method",
       {true,
        {"relay", "openapi"},
        [](Options& o, const std::string& v) { return o.method = v, ""; }}},
      {"--header",
       {true,
        {"relay", "openapi"},
        [](Options& o, const std::string& v) -> std::string {
          // The two parts are thrown away: this is only a check. The header is stored as typed,
          // and relay() splits it again with the same function.
          std::string n, val;
          if (!SplitHeader(v, n, val)) {
            return fmt::format("--header wants \"Name: value\", not \"{}\"", v);
          }
          o.headers.push_back(v);
          return "";
        }}},
      {"--body",
       {true,
        {"relay", "openapi"},
        [](Options& o, const std::string& v) { return o.bodyFile = v, ""; }}},
      {"--token",
       {true,
        {"relay", "openapi", "token"},
        [](Options& o, const std::string& v) { return o.token = v, ""; }}},
      {"--system",
       {true, {"relay"}, [](Options& o, const std::string& v) { return o.system = v, ""; }}},
      {"--raw",
       {false,
        {"relay", "openapi"},
        [](Options& o, const std::string&) { return o.raw = true, ""; }}},
      {"--first",
       {true, {"tunnel"}, [](Options& o, const std::string& v) { return o.first = v, ""; }}},
      {"--ping",
       {true,
        {"tunnel"},
        [](Options& o, const std::string& v) { return parseSeconds(v, o.ping, "--ping"); }}},
      {"--expire",
       {true,
        {"token"},
        [](Options& o, const std::string& v) { return parseCount(v, o.expire, "--expire"); }}},
      {"--count",
       {true,
        {"watch"},
        [](Options& o, const std::string& v) { return parseCount(v, o.count, "--count"); }}},
      {"--seconds",
       {true,
        {"watch"},
        [](Options& o, const std::string& v) { return parseSeconds(v, o.seconds, "--seconds"); }}},
  };
  return m;
}

// Takes the result by value, so the caller's copy stays as it is and the returned one still
// carries whatever options were filled in so far.
ParseResult fail(ParseResult r, std::string message) {
  r.exit = ExitUsage;
  r.message = std::move(message);
  return r;
}

}  // namespace

namespace {

size_t varIntLen(size_t n) {
  return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4;
}

}  // namespace

size_t RequestPacketSize(size_t topicLen, size_t responseTopicLen, size_t bodyLen) {
  // Properties: the Response Topic (identifier, length, text) and the Message Expiry
  // Interval (identifier, four bytes). Payload: the request head as hex text, then the body.
  const size_t props = 1 + 2 + responseTopicLen + 5;
  const size_t remaining = 2 + topicLen + 2 + varIntLen(props) + props + 6 + bodyLen;
  return 1 + varIntLen(remaining) + remaining;
}

utils::Error CheckRequestSize(size_t topicLen, size_t responseTopicLen, size_t bodyLen) {
  const size_t size = RequestPacketSize(topicLen, responseTopicLen, bodyLen);
  if (size <= kSchoolMaxPacket) return {};
  return utils::Error(fmt::format(
      "the request would be {} bytes on the wire, more than the {} bytes a school's proxy "
      "takes (the broker would drop it without an answer): send a smaller body",
      size, kSchoolMaxPacket));
}

bool SplitHeader(const std::string& text, std::string& name, std::string& value) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  name = text.substr(0, colon);
  // A blank before the colon fails here as well: in "Name : v" the name would be "Name " and a
  // space is not a token character. The cast is needed because isalnum is undefined for negative
  // char values.
  for (char c : name) {
    // HTTP token characters only: nothing that could end or split a header line.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  // Trims spaces and tabs from both ends. The second loop stops at b, so a value of blanks alone
  // becomes empty instead of running back into the name.
  size_t b = colon + 1;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  size_t e = text.size();
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  value = text.substr(b, e - b);
  // Blanks inside the value are kept, but a line break or a zero byte would end the header early
  // or begin another one.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Any name without a text of its own, the empty one included, gets the general help. Parse relies
// on that when help is asked for without a command.
std::string HelpText(const std::string& command) {
  if (command == "relay") return kRelayHelp;
  if (command == "openapi") return kOpenAPIHelp;
  if (command == "tunnel") return kTunnelHelp;
  if (command == "token") return kTokenHelp;
  if (command == "status") return kStatusHelp;
  if (command == "watch") return kWatchHelp;
  return kGeneralHelp;
}

ParseResult Parse(const std::vector<std::string>& args, const Getenv& env) {
  ParseResult r;
  Options& o = r.opts;
  // Options are only collected in the first pass. In "--method POST relay /x" the option comes
  // before the command, so whether it applies cannot be judged yet.
  std::vector<std::pair<std::string, std::string>> given;  // option, value
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, value;
    bool hasValue = false;
    if (a.rfind("--", 0) == 0) {
      // Only the first '=' separates, so "--header=X: a=b" keeps "X: a=b" as its value.
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        hasValue = true;
      }
    }
    // Stands before the table lookup, so that the user is told why the option is refused instead
    // of reading that it is unknown.
    if (kPasswordOptions.count(name)) return fail(r, kPasswordRefused);
    // Only noted, because the command may still follow: "--help relay" prints the help of relay.
    // The remaining arguments are still scanned, so an unknown option wins over the help request.
    if (name == "-h" || name == "--help") {
      o.help = true;
      continue;
    }
    // A lone "-" counts as a plain word, not as an option. There is no end-of-options marker: "--"
    // is looked up like any other name and reported as unknown.
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      auto it = specs().find(name);
      if (it == specs().end()) {
        return fail(r, fmt::format("unknown option {} (see orvix-cloudctl --help)", name));
      }
      if (it->second.takesValue && !hasValue) {
        if (i + 1 >= args.size()) return fail(r, fmt::format("option {} wants a value", name));
        // The next argument is taken whatever it looks like. That makes "--body -" work, and lets
        // "--count -5" reach parseCount, which refuses it with a fitting message.
        value = args[++i];
      } else if (!it->second.takesValue && hasValue) {
        return fail(r, fmt::format("option {} takes no value", name));
      }
      given.emplace_back(name, value);
      continue;
    }
    // The first plain word is the command; later ones are kept for the PATH check below.
    if (o.command.empty()) {
      o.command = a;
    } else {
      positional.push_back(a);
    }
  }

  if (o.command.empty()) {
    if (o.help) {
      r.exit = ExitOK;
      r.message = HelpText("");
      return r;
    }
    return fail(r,
                "no command given (relay, openapi, tunnel, token, status, watch; see "
                "orvix-cloudctl --help)");
  }
  if (!kCommands.count(o.command)) {
    return fail(r, fmt::format("unknown command \"{}\" (relay, openapi, tunnel, token, status, "
                               "watch; see orvix-cloudctl --help)",
                               o.command));
  }
  // Answered before the setters run and before any setting is required, so "relay --timeout abc
  // --help" shows the help and no broker has to be configured.
  if (o.help) {
    r.exit = ExitOK;
    r.message = HelpText(o.command);
    return r;
  }
  for (const auto& [name, value] : given) {
    // at() cannot throw here: a name enters `given` only after it was found in the table.
    const optionSpec& s = specs().at(name);
    if (!s.commands.empty() && !s.commands.count(o.command)) {
      return fail(r, fmt::format("option {} does not apply to {} (see orvix-cloudctl {} --help)",
                                 name, o.command, o.command));
    }
    std::string err = s.set(o, value);
    if (!err.empty()) return fail(r, err);
  }

  bool wantsPath = o.command == "relay" || o.command == "openapi";
  if (wantsPath) {
    if (positional.size() != 1) {
      return fail(r, fmt::format("{} wants one PATH, e.g. orvix-cloudctl {} /lessons/today",
                                 o.command, o.command));
    }
    o.path = positional[0];
  } else if (!positional.empty()) {
    return fail(r, fmt::format("{} takes no argument \"{}\" (see orvix-cloudctl {} --help)",
                               o.command, positional[0], o.command));
  }

  // The command line wins, since a field that already has text is left alone. An option given with
  // an empty value therefore counts as not given, and the variable fills it.
  auto fromEnv = [&env](std::string& field, const char* var) {
    if (!field.empty()) return;
    if (const char* v = env(var)) field = v;
  };
  fromEnv(o.broker, "ORVIX_CLOUDCTL_BROKER");
  fromEnv(o.caFile, "ORVIX_CLOUDCTL_CA");
  fromEnv(o.user, "ORVIX_CLOUDCTL_USER");
  fromEnv(o.passwordFile, "ORVIX_CLOUDCTL_PASSWORD_FILE");
  fromEnv(o.school, "ORVIX_CLOUDCTL_SCHOOL");

  if (o.broker.empty()) {
    return fail(r,
                "no broker: give --broker URL (e.g. tcps://broker.example:1884) or set "
                "ORVIX_CLOUDCTL_BROKER");
  }
  if (o.school.empty()) {
    return fail(r,
                "no school: give --school UUID (the school's local server UUID) or set "
                "ORVIX_CLOUDCTL_SCHOOL");
  }
  // The school becomes part of MQTT topics. There '/' separates levels and '#' and '+' are
  // wildcards, so any of them would change which topic is addressed or subscribed to.
  if (o.school.find_first_of("/#+") != std::string::npos) {
    return fail(r, fmt::format("--school \"{}\" is not a UUID (no '/', '#' or '+')", o.school));
  }
  // This comes after the environment was read, so either source can supply the CA. A broker URL
  // without TLS passes with no CA file.
  if (mqlib::mq::BrokerUsesTLS(o.broker) && o.caFile.empty()) {
    return fail(r,
                "the broker URL asks for TLS: give --ca FILE (the CA that signs the broker's "
                "certificate) or set ORVIX_CLOUDCTL_CA");
  }
  if (o.command == "token" && o.token.empty()) {
    return fail(r, "token wants the new token: --token T");
  }
  // The exit field still holds -1 here, which tells the caller to go on with the options.
  return r;
}

// A password file, whether named by option or by variable, wins over the password variable. If its
// first line is empty, the result is an empty password and the variable is not consulted.
utils::Error ReadPassword(const Options& opts, const Getenv& env, std::string& out) {
  out.clear();
  if (!opts.passwordFile.empty()) {
    // Binary mode hands the line ending over untouched, so a carriage return is removed by hand
    // below: "abc\r\n" is read as "abc\r" and becomes "abc". Other blanks stay part of the
    // password.
    std::ifstream f(opts.passwordFile, std::ios::binary);
    if (!f) {
      return utils::Error(fmt::format("cannot read the password file {}: {}", opts.passwordFile,
                                      utils::SysError(errno).Text()));
    }
    std::getline(f, out);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return {};
  }
  // Taken whole: unlike the file's content, the variable is not cut at a line end.
  if (const char* v = env("ORVIX_CLOUDCTL_PASSWORD")) out = v;
  return {};
}

}  // namespace cloudctl
