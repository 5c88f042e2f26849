#include "lib/utils/http_pool.h"

#include <curl/curl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <set>

#include "lib/utils/ca_store.h"
#include "lib/utils/http_idle_policy.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/reaper.h"
#include "lib/utils/text.h"

namespace mqlib::utils {
namespace {

std::once_flag gCurlInitOnce;

const char* const kClosed = "http client closed";

bool isTokenChar(unsigned char c) {
  // RFC 9110 tchar.
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes "a" (0x61). The neighbours
  // "@" and "[" become 0x60 and 0x7b, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The result points into the caller's text and must not outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// A parsed request target: the URL in the form libcurl sends, "scheme://host:port" as the
// key of its connections, and whether it is https on 127.0.0.1.
struct target {
  std::string url;
  std::string hostKey;
  std::string host;
  bool loopbackHTTPS = false;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Lets libcurl's URL parser split and normalise the URL. A URL without a scheme is refused, since
// no default is requested. On an error `out` may already be partly filled, so callers use it only
// on success.
Error parseTarget(const std::string& url, target& out) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  auto part = [&](CURLUPart p, unsigned flags, std::string& s) {
    // curl_url_get allocates the part; it is copied and given back at once.
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return false;
    s = v;
    curl_free(v);
    return true;
  };
  std::string scheme, port;
  if (!part(CURLUPART_SCHEME, 0, scheme) || !part(CURLUPART_HOST, 0, out.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port) || !part(CURLUPART_URL, 0, out.url)) {
    return Error("invalid URL");
  }
  scheme = ToLowerAscii(scheme);
  // libcurl's parser also accepts schemes such as ftp, so this check is what limits targets to the
  // two.
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme " + QuoteForError(scheme));
  }
  out.host = ToLowerAscii(out.host);
  out.hostKey = scheme + "://" + out.host + ":" + port;
  // Only the literal address counts; "localhost" does not set the flag.
  out.loopbackHTTPS = scheme == "https" && out.host == "127.0.0.1";
  return {};
}

}  // namespace

// ---- request checks ----

Error CheckHttpMethod(std::string_view method) {
  if (!isToken(method)) return Error("net/http: invalid method " + QuoteForError(method));
  return {};
}

Error CheckHttpURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  // The path: after "scheme://authority", up to the query or fragment.
  size_t start = 0;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    start = url.find('/', sep + 3);
    if (start == std::string_view::npos) start = url.size();
  }
  size_t end = url.find_first_of("?#", start);
  if (end == std::string_view::npos) end = url.size();
  for (size_t i = start; i < end; ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= end || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      size_t n = std::min<size_t>(3, end - i);
      return Error("invalid URL escape " + QuoteForError(url.substr(i, n)));
    }
  }
  // Parsed only for the error; Do parses again to fill the job's own target.
  target t;
  return parseTarget(std::string(url), t);
}

Error CheckHttpHeader(std::string_view name, std::string_view value) {
  if (!isToken(name)) return Error("net/http: invalid header field name " + QuoteForError(name));
  // Line breaks are among the refused bytes: within a value they would end the header line and
  // begin another. Tab and bytes from 0x80 up are accepted.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Error("net/http: invalid header field value for " + QuoteForError(name));
    }
  }
  return {};
}

// Upper-cases the first letter and each letter after a "-", and lower-cases the rest:
// "content-TYPE" becomes "Content-Type". A name that is no token comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- one exchange ----

struct HttpPool::job {
  HttpRequest req;
  // Empty once the job is answered; the destructor goes by this.
  HttpCallback cb;
  target to;
  // Set when Do is called, so time in the queue and all redirect hops count against one time-out.
  Clock::time_point deadline;
  // Cleared by a 301, 302 or 303; a 307 or 308 sends the body again.
  bool sendBody = true;
  int redirects = 0;

  // The current hop.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool headersDone = false;
  bool tooLarge = false;  // the body passed req.maxBody
  // The handshake bound (req.handshakeTimeout) of the current hop.
  bool tcpUp = false;
  Clock::time_point tcpUpAt{};
  bool handshakeTimedOut = false;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  const char* dropText = kClosed;  // the outcome of a job destroyed unfinished

  ~job() {
    if (cb) fail(HttpResult::DoFailed, dropText);  // never dropped unanswered
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  // The callback is moved out before it is called, so neither a second finish nor the destructor
  // can call it again.
  void finish(HttpResult r) {
    auto fn = std::move(cb);
    cb = nullptr;
    if (fn) fn(std::move(r));
  }

  void fail(HttpResult::Outcome o, std::string err) {
    HttpResult r;
    r.outcome = o;
    r.err = std::move(err);
    finish(std::move(r));
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* j = static_cast<job*>(user);
    const size_t len = size * n;
    // The limit is inclusive, and 0 means none. With maxBody 10 and 8 bytes held, a chunk of 2
    // fits, while a chunk of 4 makes 12 and is refused whole.
    if (j->req.maxBody && j->body.size() + len > j->req.maxBody) {
      j->tooLarge = true;
      return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    j->body.append(data, len);
    return len;
  }

  // The blank line after a final (not 1xx) status's headers: the response has begun.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* j = static_cast<job*>(user);
    size_t len = size * n;
    if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
      long status = 0;
      curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) j->headersDone = true;
    }
    return len;
  }

  // Bounds the TLS handshake: curl calls this about once a second while it waits, also
  // during connection set-up. The TCP connection is up once curl knows its local port; the
  // handshake is done once curl has recorded its end (APPCONNECT time).
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* j = static_cast<job*>(user);
    curl_off_t appconnect = 0;
    if (curl_easy_getinfo(j->easy, CURLINFO_APPCONNECT_TIME_T, &appconnect) == CURLE_OK &&
        appconnect > 0)
      return 0;
    auto now = Clock::now();
    if (!j->tcpUp) {
      long localPort = 0;
      if (curl_easy_getinfo(j->easy, CURLINFO_LOCAL_PORT, &localPort) == CURLE_OK &&
          localPort > 0) {
        j->tcpUp = true;
        j->tcpUpAt = now;
      }
      return 0;
    }
    if (now - j->tcpUpAt > j->req.handshakeTimeout) {
      j->handshakeTimedOut = true;
      return 1;  // aborts the transfer
    }
    return 0;
  }

  std::string curlError(CURLcode rc) const {
    if (handshakeTimedOut) return "TLS handshake timeout";
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
};

// ---- the pool ----

HttpPool::HttpPool(HttpPoolSettings settings)
    : settings_(settings),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      queue_(settings.queueCapacity),
      worker_("http-pool", [this] { run(); }) {}

HttpPool::~HttpPool() {
  // Closing comes before the wake-up, so the woken worker finds the queue closed and leaves its
  // loop. The descriptor is closed only after the join, because the worker polls and reads it
  // until then.
  queue_.Close();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  worker_.Join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

size_t HttpPool::InFlight() const {
  return inFlight_.load();
}

void HttpPool::Do(HttpRequest req, HttpCallback cb) {
  auto j = std::make_unique<job>();
  j->deadline = Clock::now() + req.timeout;
  j->cb = [this, cb = std::move(cb)](HttpResult r) {
    --inFlight_;
    cb(std::move(r));
  };
  ++inFlight_;
  if (!req.checked) {
    if (Error err = CheckHttpMethod(req.method)) return j->fail(HttpResult::DoFailed, err.Text());
    if (Error err = CheckHttpURL(req.url)) return j->fail(HttpResult::DoFailed, err.Text());
  }
  for (const auto& [name, value] : req.headers) {
    if (Error err = CheckHttpHeader(name, value)) {
      return j->fail(HttpResult::DoFailed, err.Text());
    }
  }
  if (Error err = parseTarget(req.url, j->to)) return j->fail(HttpResult::DoFailed, err.Text());
  j->req = std::move(req);
  if (wakeFd_ < 0) return j->fail(HttpResult::DoFailed, kClosed);
  // A job that the queue refuses is destroyed, and so fails with its dropText.
  if (j->req.noWait) {
    if (!queue_.Closed()) j->dropText = "http client queue full";
    if (!queue_.TryPut(std::move(j))) return;
  } else if (!queue_.Put(std::move(j))) {
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

namespace {

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The worker's connections, as the socket callbacks and the finished exchanges see them.
struct socketBook {
  size_t open = 0;  // sockets open now
  // Connections that went back to the cache after an exchange: their host and when.
  std::map<curl_socket_t, std::pair<std::string, Clock::time_point>> returned;
  // Connections shut down as surplus after a burst; libcurl closes them (and their socket)
  // when it next looks at them, or with the cache.
  std::set<curl_socket_t> shut;
};

curl_socket_t openSocket(void* book, curlsocktype, curl_sockaddr* a) {
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD) ++static_cast<socketBook*>(book)->open;
  return fd;
}

int closeSocket(void* book, curl_socket_t fd) {
  auto* b = static_cast<socketBook*>(book);
  --b->open;
  b->returned.erase(fd);
  b->shut.erase(fd);
  return ::close(fd);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The worker thread's state and steps: the multi handle, the running exchanges, their
// connections and the idle policy's memory (http_idle_policy.h decides, this carries out).
class HttpPool::worker {
 public:
  explicit worker(HttpPool& pool) : pool_(pool), settings_(pool.settings_) {}

  void run();

 private:
  std::unique_ptr<CURLM, MultiFree> newMulti() const;
  // How many idle connections may stay (the hosts used within the idle time-out count).
  size_t idleAllowance();
  void setCacheLimit();
  void release(job* j) { hostsUsed_[j->to.hostKey] = Clock::now(); }
  bool startHop(job* j);
  void startJob(std::unique_ptr<job> j);
  void done(job* j, CURLcode rc);
  void redirect(job* j, long status, std::string next);
  void closeSurplus();
  // Carries out the idle policy; how long to wait for the next event (ms).
  int idleStep();
  void failAll();

  HttpPool& pool_;
  const HttpPoolSettings& settings_;
  // Connections (sockets), kept by the socket callbacks (declared before the multi handle,
  // whose clean-up closes its connections).
  socketBook sockets_;
  std::unique_ptr<CURLM, MultiFree> multi_ = newMulti();
  std::set<job*> active_;   // owned: deleted when finished
  bool idleConns_ = false;  // connections may sit in the cache
  Clock::time_point lastDone_{};
  Clock::time_point trimmedFor_{};  // the burst (its last end) whose surplus was closed
  // The hosts used within the idle time-out.
  std::map<std::string, Clock::time_point> hostsUsed_;
  httpidle::PeakWindow peak_{0, 0, Clock::now()};
};

std::unique_ptr<CURLM, MultiFree> HttpPool::worker::newMulti() const {
  std::unique_ptr<CURLM, MultiFree> m(curl_multi_init());
  if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(settings_.maxIdle));
  return m;
}

size_t HttpPool::worker::idleAllowance() {
  auto now = Clock::now();
  for (auto it = hostsUsed_.begin(); it != hostsUsed_.end();) {
    it = now - it->second > settings_.idleTimeout ? hostsUsed_.erase(it) : std::next(it);
  }
  return httpidle::IdleAllowance(hostsUsed_.size(), settings_.maxIdle, settings_.maxIdlePerHost);
}

// libcurl closes the oldest idle connection when a transfer ends while more connections
// are open than MAXCONNECTS. Kept at (recent peak of running exchanges + idle allowance),
// that bounds the idle connections only, and a load that comes and goes within the
// window keeps its connections instead of closing and reopening them.
void HttpPool::worker::setCacheLimit() {
  if (!multi_) return;
  const size_t peak = peak_.Observe(Clock::now(), active_.size());
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(peak + idleAllowance()));
}

// Sets up the current hop of `j` and adds it; false when it failed (then finished).
bool HttpPool::worker::startHop(job* j) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(j->deadline - Clock::now());
  if (left.count() <= 0) {
    j->fail(HttpResult::DoFailed, "Operation timed out (client time-out exceeded)");
    return false;
  }
  if (!j->easy) j->easy = curl_easy_init();
  if (!j->easy || !multi_) {
    j->fail(HttpResult::DoFailed, "curl init failed");
    return false;
  }
  CURL* h = j->easy;
  curl_easy_reset(h);
  if (j->headerList) {
    curl_slist_free_all(j->headerList);
    j->headerList = nullptr;
  }
  j->errbuf[0] = '\0';
  j->headersDone = false;
  j->tcpUp = false;
  j->handshakeTimedOut = false;
  j->body.clear();
  const HttpRequest& r = j->req;
  curl_easy_setopt(h, CURLOPT_PRIVATE, j);
  curl_easy_setopt(h, CURLOPT_URL, j->to.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, j->errbuf);
  // Without CURLOPT_PROXY libcurl follows the proxy environment variables.
  if (!r.environmentProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  const auto connectTimeout =
      r.connectTimeout.count() > 0 ? r.connectTimeout : settings_.connectTimeout;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  if (r.acceptGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (r.handshakeTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &job::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, j);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleTimeout.count()));
  const bool verify =
      !(settings_.insecureLoopbackTLS && j->to.loopbackHTTPS && !r.verifyLoopbackTLS);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (verify) UseCaStore(h, SystemCaStore());
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (j->sendBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  bool hasType = false, hasExpect = false;
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& [name, raw] : r.headers) {
    // The client writes these itself, from the URL and the body.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer"))
      continue;
    hasType = hasType || EqualFold(name, "Content-Type");
    hasExpect = hasExpect || EqualFold(name, "Expect");
    std::string_view value = trimBlanks(raw);
    // "Name;" is libcurl's form of a header with an empty value ("Name:" removes one).
    add(value.empty() ? name + ";" : name + ": " + std::string(value));
  }
  if (!hasType) add("Content-Type:");
  if (!hasExpect) add("Expect:");
  j->headerList = list;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &job::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, j);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &job::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, j);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets_);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets_);
  hostsUsed_[j->to.hostKey] = Clock::now();
  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
    release(j);
    j->fail(HttpResult::DoFailed, "curl_multi_add_handle failed");
    return false;
  }
  return true;
}

void HttpPool::worker::startJob(std::unique_ptr<job> j) {
  job* raw = j.release();
  if (startHop(raw)) {
    active_.insert(raw);
    setCacheLimit();
  } else {
    delete raw;
  }
}

// A finished transfer: the result, or the next hop of a redirect.
void HttpPool::worker::done(job* j, CURLcode rc) {
  // The connection it used, if it went back to the cache.
  curl_socket_t used = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(j->easy, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK &&
      used != CURL_SOCKET_BAD) {
    sockets_.returned[used] = {j->to.hostKey, Clock::now()};
  }
  curl_multi_remove_handle(multi_.get(), j->easy);
  release(j);
  idleConns_ = true;
  lastDone_ = Clock::now();
  long status = 0;
  curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (rc == CURLE_OK) curl_easy_getinfo(j->easy, CURLINFO_REDIRECT_URL, &location);
  if (rc != CURLE_OK && j->tooLarge) {
    j->fail(HttpResult::ReadFailed,
            "response body exceeds " + std::to_string(j->req.maxBody) + " bytes");
  } else if (rc != CURLE_OK) {
    j->fail(j->headersDone ? HttpResult::ReadFailed : HttpResult::DoFailed, j->curlError(rc));
  } else if (isRedirect(status) && location && *location) {
    redirect(j, status, location);
    if (j->cb) return;  // the next hop runs: still active
  } else {
    HttpResult r;
    r.outcome = HttpResult::Ok;
    r.status = status;
    r.body = std::move(j->body);
    j->finish(std::move(r));
  }
  active_.erase(j);
  delete j;
  setCacheLimit();
}

// A redirect to `next`: followed (the job's next hop is added), or the job is finished
// with the redirect as its answer or with a failure.
void HttpPool::worker::redirect(job* j, long status, std::string next) {
  if (j->redirects >= settings_.maxRedirects) {
    j->fail(HttpResult::DoFailed,
            "stopped after " + std::to_string(settings_.maxRedirects) + " redirects");
    return;
  }
  target t;
  Error perr = parseTarget(next, t);
  if (!perr && j->req.httpsOnly && t.hostKey.rfind("https://", 0) != 0) {
    perr = Error("unsupported protocol scheme \"http\"");
  }
  if (settings_.sameOriginRedirects && !j->req.anyOriginRedirects &&
      (perr || t.hostKey != j->to.hostKey)) {
    // Not followed: the redirect is the answer.
    log::Warnf("redirect to another origin not followed, status:{}, url:{}, location:{}", status,
               PrintableForLog(MaskUrlQuery(j->to.url)), PrintableForLog(MaskUrlQuery(next)));
    HttpResult r;
    r.outcome = HttpResult::Ok;
    r.status = status;
    r.body = std::move(j->body);
    j->finish(std::move(r));
    return;
  }
  if (perr) {
    j->fail(HttpResult::DoFailed, "redirect: " + perr.Text());
    return;
  }
  ++j->redirects;
  if (status == 301 || status == 302 || status == 303) {
    j->sendBody = false;
    if (j->req.method != "GET" && j->req.method != "HEAD") j->req.method = "GET";
  }
  if (t.host != j->to.host) {
    // Credentials stay with the host they were meant for.
    auto& hs = j->req.headers;
    for (auto it = hs.begin(); it != hs.end();) {
      const std::string& n = it->first;
      bool secret = EqualFold(n, "Authorization") || EqualFold(n, "Www-Authenticate") ||
                    EqualFold(n, "Cookie") || EqualFold(n, "Cookie2");
      it = secret ? hs.erase(it) : it + 1;
    }
  }
  j->to = std::move(t);
  startHop(j);  // on failure it has finished the job
}

// Shuts the surplus down (httpidle::SurplusConnections): their peers see them closed at
// once, and libcurl, which finds them dead, closes their sockets the next time it looks at
// its cache (or with the cache, at the idle time-out). libcurl has no call that closes one
// chosen idle connection.
void HttpPool::worker::closeSurplus() {
  std::vector<httpidle::ReturnedConn> returned;
  returned.reserve(sockets_.returned.size());
  for (const auto& [fd, use] : sockets_.returned) returned.push_back({fd, use.first, use.second});
  for (int fd :
       httpidle::SurplusConnections(returned, settings_.maxIdle, settings_.maxIdlePerHost)) {
    ::shutdown(fd, SHUT_RDWR);
    sockets_.shut.insert(fd);
    sockets_.returned.erase(fd);
  }
}

int HttpPool::worker::idleStep() {
  httpidle::IdleView v;
  v.running = !active_.empty();
  v.idleConns = idleConns_;
  if (!v.running && v.idleConns) {
    v.openConns = sockets_.open - sockets_.shut.size();
    v.allowance = idleAllowance();
  }
  v.lastDone = lastDone_;
  v.trimmedFor = trimmedFor_;
  v.now = Clock::now();
  const httpidle::IdleStep step = httpidle::NextIdleStep(v, settings_.idleTimeout);
  switch (step.action) {
    case httpidle::IdleStep::CloseAll:
      multi_ = newMulti();
      idleConns_ = false;
      break;
    case httpidle::IdleStep::CloseSurplus:
      trimmedFor_ = lastDone_;
      closeSurplus();
      // A burst's buffers (bodies, handles) stay in the threads' malloc arenas unless given
      // back: the daemon would keep a burst's peak for good.
      malloc_trim(0);
      break;
    case httpidle::IdleStep::Wait:
      break;
  }
  return static_cast<int>(step.wait.count());
}

void HttpPool::worker::failAll() {
  for (job* j : active_) {
    curl_multi_remove_handle(multi_.get(), j->easy);
    j->fail(HttpResult::DoFailed, kClosed);
    delete j;
  }
  active_.clear();
  multi_.reset();
}

void HttpPool::worker::run() {
  for (;;) {
    while (auto j = pool_.queue_.TryGet()) startJob(std::move(*j));
    if (pool_.queue_.Closed() && pool_.queue_.Size() == 0) break;

    int running = 0;
    if (multi_) curl_multi_perform(multi_.get(), &running);
    CURLMsg* m = nullptr;
    int left = 0;
    while (multi_ && (m = curl_multi_info_read(multi_.get(), &left))) {
      if (m->msg != CURLMSG_DONE) continue;
      job* j = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &j);
      CURLcode rc = m->data.result;
      if (j) done(j, rc);
    }

    const int waitMs = idleStep();
    curl_waitfd extra{};
    extra.fd = pool_.wakeFd_;
    extra.events = CURL_WAIT_POLLIN;
    if (multi_) {
      curl_multi_poll(multi_.get(), &extra, 1, waitMs, nullptr);
    } else {
      pollfd p{pool_.wakeFd_, POLLIN, 0};
      ::poll(&p, 1, waitMs);
    }
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(pool_.wakeFd_, &count, sizeof count);
  }
  failAll();
}

void HttpPool::run() {
  // Completions may hold the last reference to what a request came on: never destroy it
  // here, where every other exchange would wait for that.
  ReleaseScope releaseScope;
  std::call_once(gCurlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  worker(*this).run();
}

namespace {

std::mutex gSharedMu;
HttpPool* gShared = nullptr;

}  // namespace

HttpPool& SharedHttpPool() {
  std::lock_guard<std::mutex> lock(gSharedMu);
  // Never destroyed: exchanges may still be handed over while the process ends.
  if (!gShared) gShared = new HttpPool();
  return *gShared;
}

void SetSharedHttpPool(HttpPool& pool) {
  std::lock_guard<std::mutex> lock(gSharedMu);
  gShared = &pool;
}

}  // namespace mqlib::utils
