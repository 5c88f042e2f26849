#include "tools/cloudctl/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/mq/cloud_conn.h"
#include "lib/mq/topic/topic.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/json_writer.h"
#include "lib/utils/text.h"
#include "tools/cloudctl/format.h"

namespace cloudctl {

namespace mq = mqlib::mq;
namespace msg = mqlib::msg;
namespace school = mqlib::school;
using Clock = std::chrono::steady_clock;
using mqlib::utils::JsonWriter;

// One flag for the whole process. status, watch and tunnel raise it before they connect, because
// they take signals from the channel given to Run; relay and token leave it down and do not look
// at that channel. Nothing here lowers it again.
std::atomic<bool>& SignalsWanted() {
  static std::atomic<bool> wanted{false};
  return wanted;
}

// Host, process ID and random digits keep runs apart, because an MQTT broker drops an existing
// client when another connects with the same ID. Host "my box" and process 4242 could give
// "cloudctl-my_box-4242-0a3f".
std::string MakeClientID() {
  char host[256] = {0};
  // The last byte stays zero because one byte less is offered: a host name that gets cut need not
  // be terminated. An empty name is replaced by "host" below.
  gethostname(host, sizeof host - 1);
  std::string h;
  for (const char* p = host; *p; ++p) {
    char c = *p;
    // The ID also goes into the response topic, where '/', '+' and '#' have a meaning of their
    // own, so everything but letters, digits, '-' and '.' becomes '_'.
    h += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  }
  std::random_device rd;
  return fmt::format("cloudctl-{}-{}-{:04x}", h.empty() ? "host" : h, getpid(), rd() & 0xffff);
}

namespace {

constexpr size_t kTypedLines = 20;  // lines typed into a tunnel, waiting to be sent

// fwrite with a length also passes zero bytes. The flush after each line lets a reader on a pipe
// see it at once, which matters for watch and tunnel.
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Measured on the steady clock, so setting the system time does not distort the result.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Fractions below a millisecond are cut: 2.5 becomes 2500 ms and 1.2345 becomes 1234 ms. The
// largest value parseSeconds lets through fits easily in int64_t.
std::chrono::milliseconds seconds(double s) {
  return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
}

// A body member: the text as it is when printable, else hex.
void bodyField(JsonWriter& w, std::string_view body) {
  // The key differs with the form, so a script can tell hex from a text that merely looks like
  // hex.
  if (PrintableText(body)) {
    w.Field("body", body);
  } else {
    w.Field("body_hex", Hex(body));
  }
}

class command {
 public:
  command(const Options& o, const std::string& password, utils::Chan<int>& signals)
      : o_(o),
        password_(password),
        signals_(signals),
        clientID_(o.clientID.empty() ? MakeClientID() : o.clientID) {}

  int run() {
    if (o_.command == "relay" || o_.command == "openapi") return relay();
    if (o_.command == "token") return token();
    if (o_.command == "status") return status();
    if (o_.command == "watch") return watch();
    if (o_.command == "tunnel") return tunnel();
    // Reached only by a name that Parse would have refused, or by a command added to the parser
    // but not here.
    return fail(ExitUsage, "unknown command " + o_.command);
  }

 private:
  // Returns the status it was given, so callers can write "return fail(...)". Standard output is
  // flushed first to keep earlier results ahead of the error when both streams go to the same
  // place.
  int fail(int exit, const std::string& text) {
    std::fflush(stdout);
    fmt::print(stderr, "orvix-cloudctl {}: {}\n", o_.command, text);
    std::fflush(stderr);
    if (o_.json) {
      JsonWriter w;
      w.BeginObject().Field("command", o_.command).Field("error", text).Field("exit", exit);
      out(w.EndObject().Take());
    }
    return exit;
  }

  // Connects with the given further subscriptions; a failure's exit status, or -1.
  int connect(std::vector<std::string> filters) {
    mq::CloudConnOptions co;
    co.Broker = o_.broker;
    co.CAFile = o_.caFile;
    co.User = o_.user;
    co.Password = password_;
    co.ClientID = clientID_;
    co.ResponseBase = mqlib::topic::GetResponseTopicBase(mqlib::topic::kSchool, co.ClientID);
    co.Filters = std::move(filters);
    mq::ConnectFailure why = mq::ConnectFailure::None;
    utils::Error err = mq::CloudConn::Connect(co, conn_, why);
    if (!err) return -1;
    switch (why) {
      case mq::ConnectFailure::CAUnusable:
        return fail(ExitTLS, fmt::format("{}: give --ca the PEM file of the CA that signs the "
                                         "broker's certificate",
                                         err.Text()));
      case mq::ConnectFailure::TLSUntrusted:
        return fail(ExitTLS,
                    fmt::format("the broker {} was not trusted with the CA in {} ({}): check that "
                                "--ca names the CA that signs the broker's certificate and that "
                                "the URL names the host the certificate is for",
                                o_.broker, o_.caFile, err.Text()));
      case mq::ConnectFailure::NotAuthorized:
        return fail(ExitNotAuthorized,
                    fmt::format("the broker {} refused user \"{}\" ({}): check --user and the "
                                "password (--password-file or ORVIX_CLOUDCTL_PASSWORD)",
                                o_.broker, o_.user, err.Text()));
      default:
        return fail(ExitUnreachable, fmt::format("cannot reach the broker {} ({}): check --broker "
                                                 "and that the broker is running",
                                                 o_.broker, err.Text()));
    }
  }

  // Silence does not prove that nothing happened: the school may have carried out the call and
  // answered too late, which matters before repeating a POST.
  int noAnswer(const std::string& what) {
    return fail(ExitNoAnswer,
                fmt::format("no answer to the {} from school {} within {} s: is its proxy online "
                            "(orvix-cloudctl status)? a slower call needs a longer --timeout",
                            what, o_.school, o_.timeout));
  }

  int notSent(const utils::Error& err) {
    return fail(ExitUnreachable, fmt::format("the request could not be sent: {}", err.Text()));
  }

  // The request body from --body (a file, or standard input for "-"), as JSON.
  int readBody(msg::GenericValue& data) {
    // No --body: `data` stays not present, which relay() reads as a call without a body.
    if (o_.bodyFile.empty()) return -1;
    std::string text;
    if (o_.bodyFile == "-") {
      std::ostringstream ss;
      // Reads until standard input ends. Empty input gives an empty text, which the parse below
      // rejects, so an empty body is reported as not being JSON.
      ss << std::cin.rdbuf();
      text = ss.str();
    } else {
      std::ifstream f(o_.bodyFile, std::ios::binary);
      if (!f) {
        return fail(ExitInput, fmt::format("cannot read the body file {}: {}", o_.bodyFile,
                                           utils::SysError(errno).Text()));
      }
      std::ostringstream ss;
      ss << f.rdbuf();
      text = ss.str();
    }
    // The last argument turns exceptions off; a syntax error then shows up as a discarded value,
    // tested next.
    data.Value = nlohmann::json::parse(text, nullptr, false);
    if (data.Value.is_discarded()) {
      return fail(ExitUsage,
                  fmt::format("the body in {} is not JSON (the school's server gets it as JSON)",
                              o_.bodyFile == "-" ? "standard input" : o_.bodyFile));
    }
    // Set only after a good parse. A body consisting of the JSON value null is present too, so it
    // still makes POST the default method.
    data.Present = true;
    return -1;
  }

  int relay() {
    bool open = o_.command == "openapi";
    msg::GenericValue data;
    if (int rc = readBody(data); rc >= 0) return rc;
    std::string method = o_.method.empty() ? (data.Present ? "POST" : "GET") : o_.method;
    std::map<std::string, std::string> headers;
    for (const auto& h : o_.headers) {
      std::string n, v;
      SplitHeader(h, n, v);
      headers[n] = v;
    }
    std::string body;
    utils::Error err;
    if (open) {
      school::OpenAPIRequest r;
      r.Method = method;
      r.Token = o_.token;
      r.Path = o_.path;
      r.Headers = std::move(headers);
      r.Data = std::move(data);
      err = r.PackMessage(body);
    } else {
      school::HTTPRequest r;
      r.Method = method;
      r.Token = o_.token;
      r.Path = o_.path;
      r.SubSystem = o_.system;
      r.Headers = std::move(headers);
      r.Data = std::move(data);
      err = r.PackMessage(body);
    }
    if (err) return fail(ExitUsage, "the request cannot be encoded: " + err.Text());
    msg::ID reqID = open ? msg::IDOpenAPIRequest : msg::IDHTTPRequest;
    const std::string topic = school::GetInputTopic(o_.school, reqID);
    const std::string responseBase =
        mqlib::topic::GetResponseTopicBase(mqlib::topic::kSchool, clientID_);
    if (utils::Error tooLarge = CheckRequestSize(topic.size(), responseBase.size(), body.size())) {
      return fail(ExitInput, tooLarge.Text());
    }
    if (int rc = connect({}); rc >= 0) return rc;

    msg::ID resID = open ? msg::IDOpenAPIResponse : msg::IDHTTPResponse;
    auto start = Clock::now();
    mq::ResMsg res;
    mq::RequestFailure why = mq::RequestFailure::None;
    err = conn_->Request(topic, body, resID, seconds(o_.timeout), res, why);
    int64_t ms = msSince(start);
    conn_->Close();
    if (err) {
      return why == mq::RequestFailure::NoAnswer ? noAnswer(open ? "open-API call" : "HTTP call")
                                                 : notSent(err);
    }
    int rc = res.Code == msg::ReturnSuccess ? ExitOK : ExitResultCode;
    if (o_.raw) {
      std::fwrite(res.Msg.data(), 1, res.Msg.size(), stdout);
      std::fflush(stdout);
      return rc;
    }
    if (o_.json) {
      JsonWriter w;
      w.BeginObject()
          .Field("command", o_.command)
          .Field("school", o_.school)
          .Field("method", method)
          .Field("path", o_.path)
          .Field("code", static_cast<int64_t>(res.Code))
          .Field("code_name", CodeName(res.Code))
          .Field("ms", ms);
      bodyField(w, res.Msg);
      out(w.EndObject().Take());
      return rc;
    }
    out(fmt::format("{} ({} ms)", ResultLine(res.Code), ms));
    if (res.Msg.empty()) return rc;
    if (PrintableText(res.Msg)) {
      std::fwrite(res.Msg.data(), 1, res.Msg.size(), stdout);
      if (res.Msg.back() != '\n') std::fputc('\n', stdout);
      std::fflush(stdout);
    } else {
      out(fmt::format("({} bytes of binary data, as hex)", res.Msg.size()));
      out(Hex(res.Msg));
    }
    return rc;
  }

  // There is no answer to wait for: a Send without an error is all that success means here, and
  // whether the school took the token stays unknown. Parse has already made sure that a token was
  // given.
  int token() {
    school::TokenInfo t;
    t.Token = o_.token;
    t.Expire = o_.expire;
    std::string body;
    if (utils::Error err = t.PackMessage(body)) {
      return fail(ExitUsage, "the token cannot be encoded: " + err.Text());
    }
    if (int rc = connect({}); rc >= 0) return rc;
    utils::Error err = conn_->Send(school::GetInputTopic(o_.school, msg::IDSchoolToken), body);
    conn_->Close();
    if (err) return notSent(err);
    if (o_.json) {
      JsonWriter w;
      w.BeginObject()
          .Field("command", "token")
          .Field("school", o_.school)
          .Field("sent", "yes")
          .Field("expire", o_.expire);
      out(w.EndObject().Take());
    } else {
      out(
          fmt::format("token pushed to school {} (lifetime {} s); the proxy hands it to the "
                      "local server",
                      o_.school, o_.expire));
    }
    return ExitOK;
  }

  // One node status as text lines.
  static std::vector<std::string> statusLines(const school::Status& s) {
    std::vector<std::string> l;
    l.push_back(fmt::format("  client id   {}", s.ClientID));
    l.push_back(fmt::format("  broker      {}", s.BrokerIP));
    l.push_back(fmt::format("  proxy       {} (type {}), version {}, protocol {}",
                            s.Info.ClientName, s.Info.ClientType, s.Info.Version, s.Info.Protocol));
    auto list = [](const std::vector<std::string>& v) {
      std::string t;
      for (const auto& x : v) t += (t.empty() ? "" : ", ") + x;
      return t.empty() ? std::string("-") : t;
    };
    l.push_back(fmt::format("  addresses   {}", list(s.Info.IPAddr)));
    l.push_back(fmt::format("  hardware    {}", list(s.Info.MacAddr)));
    return l;
  }

  // `fresh` separates a live answer from the retained fallback. `ms` has a meaning only for a live
  // one; status() passes 0 otherwise.
  void printStatus(const mq::Inbound& m, bool fresh, int64_t ms) {
    school::Status s;
    utils::Error err = s.UnPackMessage(m.Body);
    if (o_.json) {
      JsonWriter w;
      w.BeginObject()
          .Field("command", "status")
          .Field("school", o_.school)
          .Key("fresh")
          .Bool(fresh)
          .Key("retained")
          .Bool(m.Retained);
      if (fresh) w.Field("ms", ms);
      if (!err) {
        w.Field("state", static_cast<int64_t>(s.State));
        // Raw puts the body into the object unquoted, so it is used only for a body that unpacked
        // without error. Anything else goes through bodyField, where it cannot break the JSON
        // line.
        w.Key("status").Raw(m.Body);
      } else {
        bodyField(w, m.Body);
      }
      out(w.EndObject().Take());
      return;
    }
    if (err) {
      out(fmt::format("school {}: a status that cannot be read ({}): {}", o_.school, err.Text(),
                      mqlib::utils::PrintableForLog(m.Body)));
      return;
    }
    out(fmt::format("school {}: {} (state {})", o_.school,
                    s.State == msg::StatusOnline ? "online" : "offline", s.State));
    for (const auto& l : statusLines(s)) out(l);
    if (fresh) {
      out(fmt::format("  answered in {} ms", ms));
    } else {
      out(fmt::format("  (the retained status of {}: the school did not answer within {} s)",
                      LocalTime(m.At), o_.timeout));
    }
  }

  // Asks for a new status and takes the first live one as the answer. A retained one, which the
  // broker sends on subscribing, is kept as a fallback but does not count as an answer.
  int status() {
    SignalsWanted().store(true);
    std::string statusTopic = school::GetOutputTopic(o_.school, msg::IDNodeStatus);
    // Subscribing comes before asking; the other way round, a quick answer could pass before the
    // subscription exists.
    if (int rc = connect({statusTopic}); rc >= 0) return rc;
    auto start = Clock::now();
    utils::Error err = conn_->Send(school::GetInputTopic(o_.school, msg::IDGetNodeStatus), "");
    if (err) {
      conn_->Close();
      return notSent(err);
    }
    // One fixed point in time for the whole loop, so messages that are skipped do not lengthen the
    // wait.
    auto deadline = start + seconds(o_.timeout);
    std::optional<mq::Inbound> retained;
    for (;;) {
      // The result is the position in the list: 0 for the inbox, 1 for the signals. Any other
      // value means the time is over.
      int i = utils::WaitAny({&conn_->Inbox(), &signals_}, deadline);
      if (i != 0) break;  // time over, or interrupted
      auto m = conn_->Inbox().TryGet();
      // Connection events and other topics are passed over and the wait goes on.
      if (!m || m->kind != mq::Inbound::Message || m->Topic != statusTopic) continue;
      if (m->Retained) {
        retained = std::move(*m);
        continue;
      }
      int64_t ms = msSince(start);
      conn_->Close();
      printStatus(*m, true, ms);
      return ExitOK;
    }
    conn_->Close();
    // Tells the two ways out of the loop apart. A signal wins, so an interrupted run prints no
    // retained status.
    if (signals_.TryGet()) return fail(ExitInterrupted, "interrupted");
    if (retained) {
      // The old status is printed for information, but the exit status still says that the school
      // did not answer.
      printStatus(*retained, false, 0);
      return ExitNoAnswer;
    }
    return fail(ExitNoAnswer, fmt::format("no status from school {} within {} s, and none "
                                          "retained: its proxy has not been online on this broker",
                                          o_.school, o_.timeout));
  }

  // Connection events are dealt with first, since they carry no message to decode.
  void printInbound(const mq::Inbound& m) {
    std::string when = LocalTime(m.At);
    if (m.kind != mq::Inbound::Message) {
      bool down = m.kind == mq::Inbound::LinkDown;
      if (o_.json) {
        JsonWriter w;
        w.BeginObject().Field("time", when).Field("event", down ? "link_down" : "link_up");
        out(w.EndObject().Take());
      } else {
        out(fmt::format("{}  {}", when,
                        down ? "broker connection lost, reconnecting" : "broker connection back"));
      }
      return;
    }
    uint32_t id = m.Value.MsgID;
    school::Status s;
    // Unpacking is tried only for the status ID. If it fails, isStatus is false and the message is
    // printed like any other, with its body visible.
    bool isStatus = id == msg::IDNodeStatus && !s.UnPackMessage(m.Body);
    if (o_.json) {
      JsonWriter w;
      w.BeginObject()
          .Field("time", when)
          .Field("event", "message")
          .Field("topic", m.Topic)
          .Field("id", static_cast<int64_t>(id))
          .Field("name", MessageName(id))
          .Key("retained")
          .Bool(m.Retained);
      if (isStatus) w.Field("state", static_cast<int64_t>(s.State));
      bodyField(w, m.Body);
      out(w.EndObject().Take());
      return;
    }
    std::string tag = m.Retained ? ", retained" : "";
    if (isStatus) {
      bool online = s.State == msg::StatusOnline;
      out(fmt::format("{}  {} ({}{}): client id {}, broker {}, version {}", when,
                      online ? "online " : "offline", online ? "hello/status" : "will", tag,
                      s.ClientID, s.BrokerIP, s.Info.Version));
      return;
    }
    // This line is meant for reading, so long bodies are shortened: hex covers only the first 150
    // bytes. The JSON form above carries the whole body.
    std::string body = PrintableText(m.Body) ? mqlib::utils::PrintableForLog(m.Body, 300)
                                             : "hex " + Hex(m.Body.substr(0, 150));
    out(fmt::format("{}  {} ({}{}){}{}", when, MessageName(id), id, tag, body.empty() ? "" : ": ",
                    body));
  }

  // Runs until the message limit, the time limit or a signal. All three are normal ends with
  // status 0, unlike an interrupted status command.
  int watch() {
    SignalsWanted().store(true);
    if (int rc = connect({school::GetOutputTopic(o_.school, 0)}); rc >= 0) return rc;
    if (!o_.json) {
      out(fmt::format("watching school {} on {} (Ctrl-C ends)", o_.school, o_.broker));
    }
    // Without --seconds it stays empty, and the wait then has no time limit.
    std::optional<Clock::time_point> deadline;
    if (o_.seconds > 0) deadline = Clock::now() + seconds(o_.seconds);
    int64_t n = 0;
    uint64_t dropped = 0;
    for (;;) {
      int i = utils::WaitAny({&conn_->Inbox(), &signals_}, deadline);
      if (i != 0) break;
      auto m = conn_->Inbox().TryGet();
      if (!m) continue;
      printInbound(*m);
      // Dropped() is compared with the last count seen, so the warning appears only when more were
      // lost. It goes to standard error to keep the printed messages parseable.
      if (conn_->Dropped() != dropped) {
        dropped = conn_->Dropped();
        fmt::print(stderr, "orvix-cloudctl watch: {} messages lost so far (printing too slow)\n",
                   dropped);
      }
      // The order of the tests matters: connection events do not advance n, and neither does a
      // message when no limit is set. With --count 3 the third message makes n 3 and ends the
      // loop.
      if (m->kind == mq::Inbound::Message && o_.count > 0 && ++n >= o_.count) break;
    }
    conn_->Close();
    return ExitOK;
  }

  // Lines of standard input, read by a thread of their own; the queue closes at the end of
  // the input. The thread is left to end with the process (a read cannot be interrupted).
  static std::shared_ptr<utils::Chan<std::string>> readLines() {
    // The thread holds its own reference to the queue, because it is detached and may still be
    // blocked in read after tunnel() has returned.
    auto ch = std::make_shared<utils::Chan<std::string>>(kTypedLines);
    std::thread([ch] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        // A signal may interrupt the read without any input having ended, so it is tried again.
        // End of input and real errors both leave the loop below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or part of one: "ab\ncd" queues "ab" and keeps "cd"
        // until its newline comes.
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          pending.erase(0, nl + 1);
          if (!ch->Put(std::move(line))) return;  // waits for room: typing is bounded too
        }
      }
      // A last line without a newline is still sent. It has to go in before Close, which tunnel()
      // sees as the end of typing.
      if (!pending.empty()) ch->Put(std::move(pending));
      ch->Close();
    }).detach();
    return ch;
  }

  void tunnelEvent(const std::string& event, const std::string& text) {
    if (o_.json) {
      JsonWriter w;
      w.BeginObject().Field("event", event).Field("text", text);
      out(w.EndObject().Take());
    } else {
      out(text);
    }
  }

  // Text and binary frames get different JSON keys, or in plain output "< " before the text and a
  // byte count before the hex.
  void printFrame(const std::string& data) {
    bool text = PrintableText(data);
    if (o_.json) {
      JsonWriter w;
      w.BeginObject().Field("event", "frame");
      if (text) {
        w.Field("text", data);
      } else {
        w.Field("hex", Hex(data));
      }
      out(w.EndObject().Take());
      return;
    }
    out(text ? "< " + data : fmt::format("< [{} bytes] {}", data.size(), Hex(data)));
  }

  // Moves through three states: connecting until the connect answer, talking while lines and pings
  // go out, and closing until the end is confirmed. The loop runs as long as rc is negative; any
  // branch ends the session by setting rc, and the cleanup after the loop is shared.
  int tunnel() {
    SignalsWanted().store(true);
    if (int rc = connect({}); rc >= 0) return rc;
    std::unique_ptr<mq::Conversation> conv;
    if (utils::Error err = conn_->OpenConversation(conv)) {
      conn_->Close();
      return notSent(err);
    }
    auto topicOf = [this](msg::ID id) { return school::GetInputTopic(o_.school, id); };
    // Reading starts before the tunnel is open. Lines typed early wait in the queue until the
    // connect answer arrives.
    auto lines = readLines();
    if (utils::Error err = conv->Send(topicOf(msg::IDWSConnect), o_.first)) {
      conn_->Close();
      return notSent(err);
    }
    auto timeout = seconds(o_.timeout);
    auto pingEvery = seconds(o_.ping);
    auto answerBy = Clock::now() + timeout;  // the connect's answer, then the end notice
    bool open = false, closing = false, typedEnded = false;
    int closeAnswers = 0;  // answers with ID 9 after our close: the reply and the end notice
    auto nextPing = Clock::now() + pingEvery;
    int rc = -1;
    // Used for both Ctrl-C and the end of typing. It restarts the answer deadline, which still
    // dates from the connect; a failed send ends the loop through rc.
    auto beginClose = [&](Clock::time_point now) {
      closing = true;
      answerBy = now + timeout;
      if (utils::Error err = conv->Send(topicOf(msg::IDWSClose), "")) rc = notSent(err);
    };
    while (rc < 0) {
      bool talking = open && !closing;
      // The order fixes the numbers tested below: 0 answers, 1 signals, 2 typed lines.
      std::vector<utils::Waitable*> sources{&conv->Answers(), &signals_};
      // Typed lines are waited for only while talking. Once closed, the queue counts as ready all
      // the time, so leaving it in the list would make the loop spin.
      if (talking && !typedEnded) sources.push_back(lines.get());
      // While talking the timer is the next ping, and no answer is overdue; otherwise it is the
      // deadline for the connect or close answer.
      int i = utils::WaitAny(sources, talking ? nextPing : answerBy);
      auto now = Clock::now();
      if (i == 0) {
        auto m = conv->Answers().TryGet();
        if (!m) continue;
        switch (m->ID) {
          case msg::IDWSConnectRes:
            // The break leaves only the switch; the outer loop then ends because rc is set.
            if (m->Code != msg::ReturnSuccess) {
              rc = fail(ExitResultCode, "the tunnel was refused: " + ResultLine(m->Code));
              break;
            }
            open = true;
            nextPing = now + pingEvery;
            tunnelEvent("open", fmt::format("tunnel open ({}); type lines to send, Ctrl-D closes",
                                            ResultLine(m->Code)));
            break;
          case msg::IDWSTextMsgRes:
            printFrame(m->Msg);
            break;
          case msg::IDWSPingRes:
            // Other codes are ignored: a ping answer matters only when it says that the tunnel is
            // gone.
            if (m->Code == msg::ReturnWSUnConnected) {
              rc = fail(ExitTunnelEnded, "the school's proxy no longer knows this tunnel");
            }
            break;
          case msg::IDWSCloseRes:
            // A close message that was not asked for means the other side ended the session, which
            // has its own exit status.
            if (!closing) {
              tunnelEvent("closed", "the tunnel was ended from the school's side");
              // After our own close, the "not connected" code ends the session at once. Otherwise
              // the first answer raises closeAnswers to 1 and the wait goes on, and the second
              // makes it 2 and ends it.
              rc = ExitTunnelEnded;
            } else if (m->Code == msg::ReturnWSUnConnected || ++closeAnswers >= 2) {
              tunnelEvent("closed", "tunnel closed");
              rc = ExitOK;
            }
            break;
          default:
            break;
        }
        continue;
      }
      if (i == 1) {  // Ctrl-C: close like Ctrl-D; a second one, or one before the tunnel is
                     // open, ends at once
        signals_.TryGet();
        if (talking) {
          beginClose(now);
        } else {
          rc = fail(ExitInterrupted, "interrupted");
        }
        continue;
      }
      if (i == 2) {
        // The queue was reported ready, so finding no line in it means it is closed and drained.
        if (auto line = lines->TryGet()) {
          if (utils::Error err = conv->Send(topicOf(msg::IDWSTextMsg), *line)) rc = notSent(err);
        } else {  // the end of the typed input (Ctrl-D)
          typedEnded = true;
          beginClose(now);
        }
        continue;
      }
      // A timer: the next ping, or an answer that did not come.
      if (!talking) {
        rc = noAnswer(open ? "tunnel close" : "tunnel connect");
        break;
      }
      if (utils::Error err = conv->Send(topicOf(msg::IDWSPing), "")) rc = notSent(err);
      // Counted from now and not from the planned time, so a delayed loop sends one ping instead
      // of a burst to catch up.
      nextPing = now + pingEvery;
    }
    // A reader waiting in Put gets false and ends, instead of blocking on a queue nobody empties.
    // The conversation is released before the connection it was opened on is closed.
    lines->Close();
    conv.reset();
    conn_->Close();
    return rc;
  }

  const Options& o_;
  const std::string& password_;
  utils::Chan<int>& signals_;
  const std::string clientID_;  // the MQTT client ID of this run
  // Empty until connect() succeeds, so the commands use it only after that call returned -1.
  std::unique_ptr<mq::CloudConn> conn_;
};

}  // namespace

// Blocks until the command is done and returns its exit status. The three arguments are held by
// reference for that time.
int Run(const Options& opts, const std::string& password, utils::Chan<int>& signals) {
  command c(opts, password, signals);
  return c.run();
}

}  // namespace cloudctl
