#include "lib/mq/managed_conn.h"

#include <MQTTProperties.h>
#include <MQTTReasonCodes.h>
#include <MQTTSubscribeOpts.h>
#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

#include "lib/mq/op_registry.h"
#include "lib/mq/tcp_nodelay.h"
#include "lib/mq/topic/topic.h"
#include "lib/utils/log.h"
#include "lib/utils/reaper.h"
#include "lib/utils/task.h"
#include "lib/utils/text.h"

namespace mqlib::mq {

namespace {

using namespace std::chrono_literals;

// Publishes that may wait in Paho's queue of one connection.
constexpr int kMaxQueuedPublishes = 10000;

// Paho runs every handle of the process on two threads of its own, started detached with
// the first connection. Destroying the last handle tells them to stop and returns once they
// have said so, not once they are gone: a thread may still be ending (OpenSSL frees its
// per-thread state then). A process that ended in that moment had OpenSSL's clean-up at
// exit run under that thread's feet (a crash in libcrypto, or its memory reported leaked).
// So releasing the last handle waits, bounded, until those threads have left the process.
constexpr std::string_view kPahoThreads[] = {"MQTTAsync_send", "MQTTAsync_rcv"};
constexpr auto kPahoThreadsEnd = 2s;
// Raised after a handle is created and lowered in destroyHandle, so handles must be released
// through that function for the count to hold.
std::atomic<int> gLiveHandles{0};

// Looks at the process's thread list every 2 ms until no Paho thread is left. It gives up early
// when another handle has been created meanwhile, since the threads then have a reason to stay.
void awaitPahoThreadsGone() {
  auto end = std::chrono::steady_clock::now() + kPahoThreadsEnd;
  for (;;) {
    size_t left = 0;
    for (const auto& t : utils::ProcessThreads()) {
      for (auto name : kPahoThreads) left += t.name == name ? 1 : 0;
    }
    if (left == 0 || gLiveHandles.load() > 0) return;  // gone, or a new handle needs them
    if (std::chrono::steady_clock::now() >= end) {
      log::Warnf("MQTT library threads still running {} ms after its last client was released",
                 std::chrono::duration_cast<std::chrono::milliseconds>(kPahoThreadsEnd).count());
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Paho's handles are made and destroyed one at a time in the process: the destruction of
// the last handle ends the library's threads and frees its lists, and a handle made while
// that is under way (on another thread), up to the threads' end, was seen lost with it. A
// handle made then waits for that end (milliseconds; awaitPahoThreadsGone's bound at most).
std::mutex gHandleLifeMu;

// MQTTAsync_destroy, and the wait above after the process's last handle.
void destroyHandle(MQTTAsync* h) {
  std::lock_guard<std::mutex> lock(gHandleLifeMu);
  MQTTAsync_destroy(h);
  if (gLiveHandles.fetch_sub(1) == 1) awaitPahoThreadsGone();
}

}  // namespace

// For logs: the password is left blank on purpose, and the will is shown without its payload.
std::string connOptions::Text() const {
  std::string willText = "<nil>";
  if (will) {
    willText = fmt::format("{{Topic:{} QoS:{} Retain:{} WillDelayInterval:{}}}", will->topic,
                           will->qos, will->retained, will->delayInterval);
  }
  return fmt::format(
      "{{BrokerUrls:[{}] TLS:{} ClientID:{} Username:{} Password: KeepAlive:{} CleanStart:{} "
      "SessionExpiryInterval:0 Will:{} ConnectTimeout:{}ms ConnectRetryDelay:{}ms}}",
      broker.uri, broker.tls, clientID, username, keepAlive, cleanStart, willText,
      connectTimeout.count(), retryDelay.count());
}

// What the executor's handlers hold: the connection while it lives (guarded: its destructor
// clears it, waiting for a handler that runs), and the driver's timers, which are only
// touched on the executor and outlive the connection until their handlers are done.
struct managedConn::life {
  explicit life(boost::asio::any_io_executor ex) : attemptTimer(ex), waitTimer(ex) {}
  std::mutex mu;
  managedConn* self = nullptr;
  boost::asio::steady_timer attemptTimer;  // the attempt's deadline
  boost::asio::steady_timer waitTimer;     // retry delay, reconnection delay, previous attempt
  uint64_t gen = 0;                        // a timer's handler runs only for its own arming
};

managedConn::managedConn(connOptions opts, connCallbacks cb, boost::asio::any_io_executor ex)
    : opts_(std::move(opts)), cb_(std::move(cb)), ex_(ex), life_(std::make_shared<life>(ex)) {
  life_->self = this;
}

utils::Error managedConn::Create(connOptions opts, connCallbacks cb,
                                 boost::asio::any_io_executor ex,
                                 std::unique_ptr<managedConn>& out) {
  std::unique_ptr<managedConn> c(new managedConn(std::move(opts), std::move(cb), ex));
  if (!c->opts_.broker.invalid) {
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
    co.MQTTVersion = MQTTVERSION_5;
    co.sendWhileDisconnected = 0;  // no offline buffering
    // Paho counts every publish queued and not yet written against this bound, while
    // connected too (its default of 100 fails a burst of replies with -12); the memory is
    // only taken by messages actually waiting.
    co.maxBufferedMessages = kMaxQueuedPublishes;
    int rc;
    {
      std::lock_guard<std::mutex> lock(gHandleLifeMu);
      rc = MQTTAsync_createWithOptions(&c->handle_, c->opts_.broker.uri.c_str(),
                                       c->opts_.clientID.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &co);
      if (rc == MQTTASYNC_SUCCESS) gLiveHandles.fetch_add(1);
    }
    if (rc != MQTTASYNC_SUCCESS) {
      c->handle_ = nullptr;
      if (rc == MQTTASYNC_BAD_PROTOCOL) {
        // Every attempt then fails with this error, like any other unusable URL.
        c->opts_.broker.invalid =
            utils::Error(fmt::format("unsupported broker url \"{}\"", c->opts_.broker.uri));
      } else {
        return utils::Error(fmt::format("create client: {}", callError(rc)));
      }
    }
  }
  if (c->handle_) {
    int rc = MQTTAsync_setCallbacks(c->handle_, c.get(), &managedConn::onConnectionLost,
                                    &managedConn::onMessageArrived, nullptr);
    if (rc == MQTTASYNC_SUCCESS)
      rc = MQTTAsync_setDisconnected(c->handle_, c.get(), &managedConn::onDisconnected);
    if (rc != MQTTASYNC_SUCCESS) {
      destroyHandle(&c->handle_);
      return utils::Error(fmt::format("set callbacks: {}", callError(rc)));
    }
  }

  auto& o = c->connOpts_;
  o = MQTTAsync_connectOptions_initializer5;
  o.MQTTVersion = MQTTVERSION_5;
  o.keepAliveInterval = c->opts_.keepAlive;
  o.cleanstart = c->opts_.cleanStart ? 1 : 0;
  o.connectTimeout = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(c->opts_.connectTimeout).count()));
  o.automaticReconnect = 0;
  o.username = c->opts_.username.empty() ? nullptr : c->opts_.username.c_str();
  if (!c->opts_.password.empty()) {
    o.binarypwd.len = static_cast<int>(c->opts_.password.size());
    o.binarypwd.data = c->opts_.password.data();
  }
  if (c->opts_.will) {
    auto& w = *c->opts_.will;
    c->will_ = MQTTAsync_willOptions_initializer;
    c->will_.topicName = w.topic.c_str();
    c->will_.message = nullptr;  // binary payload below
    c->will_.payload.len = static_cast<int>(w.payload.size());
    c->will_.payload.data = w.payload.data();
    c->will_.qos = w.qos;
    c->will_.retained = w.retained ? 1 : 0;
    o.will = &c->will_;
    if (w.delayInterval > 0) {
      MQTTProperty p;
      std::memset(&p, 0, sizeof(p));
      p.identifier = MQTTPROPERTY_CODE_WILL_DELAY_INTERVAL;
      p.value.integer4 = w.delayInterval;
      MQTTProperties_add(&c->willProps_, &p);
      o.willProperties = &c->willProps_;
    }
  }
  // (Only with a handle: Paho's allocator is set up by creating one, and a connection
  // without a handle never connects.)
  if (c->handle_ && c->opts_.maxPacketSize > 0) {
    MQTTProperty p;
    std::memset(&p, 0, sizeof(p));
    p.identifier = MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE;
    p.value.integer4 = c->opts_.maxPacketSize;
    MQTTProperties_add(&c->connectProps_, &p);
    o.connectProperties = &c->connectProps_;
  }
  if (c->opts_.broker.tls) o.ssl = &c->opts_.ssl;
  o.context = c.get();
  o.onSuccess5 = &managedConn::onConnectSuccess;
  o.onFailure5 = &managedConn::onConnectFailure;
  out = std::move(c);
  return {};
}

managedConn::~managedConn() {
  shutDown();
  {
    // No handler of ours runs from here on (one that runs now is waited for).
    std::lock_guard<std::mutex> lock(life_->mu);
    life_->self = nullptr;
  }
  boost::asio::post(ex_, [l = life_] {
    l->attemptTimer.cancel();
    l->waitTimer.cancel();
  });
  {
    // A connect call still in flight must report before the handle goes away.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, Clock::now() + opts_.connectTimeout + 5s,
                   [&] { return !attemptInFlight_; });
  }
  bool up;
  {
    std::lock_guard<std::mutex> lock(mu_);
    up = linkUp_ && !disconnecting_;
  }
  if (up && handle_) {
    // A link nobody closed (a late connection after Cancel): close it normally.
    auto [id, ch] = registry().Add();
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
    d.reasonCode = MQTTREASONCODE_NORMAL_DISCONNECTION;
    d.context = idContext(id);
    d.onSuccess5 = &onDiscSuccess;
    d.onFailure5 = &onOpFailure;
    if (MQTTAsync_disconnect(handle_, &d) == MQTTASYNC_SUCCESS) {
      opResult r;
      waitOp(id, *ch, Clock::now() + 5s, r);
    } else {
      registry().Remove(id);
    }
  }
  if (handle_) destroyHandle(&handle_);
  MQTTProperties_free(&willProps_);
  MQTTProperties_free(&connectProps_);
  opResult gone;
  gone.code = MQTTASYNC_DISCONNECTED;
  gone.message = "connection closed";
  registry().FailAll(this, gone);
}

void managedConn::Start() {
  if (started_.exchange(true)) return;
  onExecutor([](managedConn& c) { c.nextAttempt(); });
}

void managedConn::Cancel() {
  shutDown();
}

void managedConn::shutDown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_.store(true);
  }
  cv_.notify_all();
  onExecutor([](managedConn& c) { c.stopped(); });
}

utils::Error managedConn::Disconnect(int reasonCode, Clock::time_point deadline) {
  bool up;
  {
    std::lock_guard<std::mutex> lock(mu_);
    up = linkUp_ && !disconnecting_;
    if (up) disconnecting_ = true;
  }
  shutDown();
  // A link that is already down (lost, or being closed) has nothing to close: stopping the
  // reconnection is all there is to do, and that is no failure.
  if (!up || !handle_) return {};
  auto [id, ch] = registry().Add();
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  d.reasonCode = static_cast<enum MQTTReasonCodes>(reasonCode);
  d.timeout = 0;
  d.context = idContext(id);
  d.onSuccess5 = &onDiscSuccess;
  d.onFailure5 = &onOpFailure;
  int rc = MQTTAsync_disconnect(handle_, &d);
  if (rc != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    // Lost in the moment before its loss was reported: the same as down.
    if (rc == MQTTASYNC_DISCONNECTED) return {};
    return utils::Error(callError(rc));
  }
  opResult r;
  if (!waitOp(id, *ch, deadline, r)) return utils::Error("disconnect timeout");
  if (!r.ok && r.code != MQTTASYNC_DISCONNECTED) return utils::Error(failureText(r));
  return {};
}

namespace {

// One asynchronous disconnect: whichever comes first, Paho's outcome or the bound, ends it.
struct asyncDisconnect {
  explicit asyncDisconnect(boost::asio::any_io_executor ex)
      : strand(boost::asio::make_strand(ex)), timer(strand) {}
  void finish(const utils::Error& err) {  // on the strand
    if (finished) return;
    finished = true;
    timer.cancel();
    auto fn = std::move(done);
    if (fn) fn(err);
  }
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::function<void(const utils::Error&)> done;
  bool finished = false;
};

}  // namespace

void managedConn::DisconnectAsync(int reasonCode, boost::asio::any_io_executor ex,
                                  Clock::duration bound,
                                  std::function<void(const utils::Error&)> done) {
  auto op = std::make_shared<asyncDisconnect>(ex);
  op->done = std::move(done);
  auto finish = [op](utils::Error err) {
    boost::asio::post(op->strand, [op, err = std::move(err)] { op->finish(err); });
  };
  bool up;
  {
    std::lock_guard<std::mutex> lock(mu_);
    up = linkUp_ && !disconnecting_;
    if (up) disconnecting_ = true;
  }
  shutDown();
  if (!up || !handle_) return finish({});  // nothing to close (see Disconnect)
  // Paho's outcome arrives on its thread: it is only posted from there.
  uint64_t id = registry().AddCallback(this, [finish](opResult r) {
    finish(r.ok || r.code == MQTTASYNC_DISCONNECTED ? utils::Error()
                                                    : utils::Error(failureText(r)));
  });
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  d.reasonCode = static_cast<enum MQTTReasonCodes>(reasonCode);
  d.timeout = 0;
  d.context = idContext(id);
  d.onSuccess5 = &onDiscSuccess;
  d.onFailure5 = &onOpFailure;
  int rc = MQTTAsync_disconnect(handle_, &d);
  if (rc != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    return finish(rc == MQTTASYNC_DISCONNECTED ? utils::Error() : utils::Error(callError(rc)));
  }
  boost::asio::post(op->strand, [op, bound] {
    if (op->finished) return;
    op->timer.expires_after(bound);
    op->timer.async_wait([op](const boost::system::error_code& ec) {
      if (!ec) op->finish(utils::Error("disconnect timeout"));
    });
  });
}

namespace {

// Fills `m` for a publish; the caller frees m.properties after the send call.
void buildMessage(MQTTAsync_message& m, std::string_view payload, int qos, bool retained,
                  const publishProps* props) {
  // The cast is there because Paho's structure has no const pointer; the payload is not written
  // to.
  m.payload = const_cast<char*>(payload.data());
  m.payloadlen = static_cast<int>(payload.size());
  m.qos = qos;
  m.retained = retained ? 1 : 0;
  if (!props) return;
  MQTTProperty p;
  if (!props->responseTopic.empty()) {
    std::memset(&p, 0, sizeof(p));
    p.identifier = MQTTPROPERTY_CODE_RESPONSE_TOPIC;
    p.value.data.len = static_cast<int>(props->responseTopic.size());
    p.value.data.data = const_cast<char*>(props->responseTopic.data());
    MQTTProperties_add(&m.properties, &p);
  }
  // Tests whether an expiry was given, not its value, so an explicit 0 is sent too.
  if (props->messageExpiry) {
    std::memset(&p, 0, sizeof(p));
    p.identifier = MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL;
    p.value.integer4 = *props->messageExpiry;
    MQTTProperties_add(&m.properties, &p);
  }
}

// Hands a publish to Paho, its outcome reported to the registry entry `id`. Paho copies
// the payload and queues the message behind the ones queued before it.
int sendPublish(MQTTAsync handle, const std::string& topic, std::string_view payload, int qos,
                bool retained, const publishProps* props, uint64_t id) {
  MQTTAsync_message m = MQTTAsync_message_initializer;
  buildMessage(m, payload, qos, retained, props);
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  // The context is an id and not an address on this stack, because the callback may come after the
  // caller has given up and returned.
  ro.context = idContext(id);
  ro.onSuccess5 = &onPubSuccess;
  ro.onFailure5 = &onOpFailure;
  int rc = MQTTAsync_sendMessage(handle, topic.c_str(), &m, &ro);
  MQTTProperties_free(&m.properties);
  return rc;
}

size_t varintSize(uint64_t n) {
  size_t len = 1;
  while (n >= 128) {
    n >>= 7;
    ++len;
  }
  return len;
}

}  // namespace

uint64_t publishPacketSize(size_t topicLen, size_t payloadLen, int qos, const publishProps* props) {
  uint64_t p = 0;
  if (props && !props->responseTopic.empty()) p += 3 + props->responseTopic.size();
  if (props && props->messageExpiry) p += 5;
  uint64_t remaining = 2 + topicLen + (qos > 0 ? 2 : 0) + varintSize(p) + p + payloadLen;
  return 1 + varintSize(remaining) + remaining;
}

utils::Error managedConn::checkPublish(const std::string& topic, std::string_view payload, int qos,
                                       const publishProps* props) const {
  if (auto why = topic::TopicNameProblem(topic)) {
    return utils::Error(
        fmt::format("invalid topic name {}: {}", utils::PrintableForLog(topic, 256), *why));
  }
  if (props && !props->responseTopic.empty()) {
    if (auto why = topic::TopicNameProblem(props->responseTopic)) {
      return utils::Error(fmt::format("invalid response topic {}: {}",
                                      utils::PrintableForLog(props->responseTopic, 256), *why));
    }
  }
  uint64_t size = publishPacketSize(topic.size(), payload.size(), qos, props);
  uint32_t max = brokerMaxPacket_.load();
  if (max > 0 && size > max) {
    return utils::Error(fmt::format(
        "publish of {} bytes above the broker's maximum packet size of {} bytes", size, max));
  }
  return {};
}

utils::Error managedConn::Publish(const std::string& topic, std::string_view payload, int qos,
                                  bool retained, const publishProps* props,
                                  Clock::time_point deadline) {
  if (!handle_) return utils::Error("not connected");
  if (utils::Error err = checkPublish(topic, payload, qos, props)) return err;
  bool wait = !onPahoThread();
  auto [id, ch] = registry().Add();
  int rc = sendPublish(handle_, topic, payload, qos, retained, props, id);
  if (rc != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    return utils::Error(callError(rc));
  }
  if (!wait) {
    // On Paho's own thread the acknowledgement could never be read while we wait.
    registry().Remove(id);
    return {};
  }
  opResult r;
  if (!waitOp(id, *ch, deadline, r)) return utils::Error("publish timeout");
  if (!r.ok) return utils::Error(failureText(r));
  return {};
}

void managedConn::PublishAsync(const std::string& topic, std::string_view payload, int qos,
                               bool retained, const publishProps* props,
                               std::function<void(const utils::Error&)> done) {
  if (!handle_) {
    done(utils::Error("not connected"));
    return;
  }
  if (utils::Error err = checkPublish(topic, payload, qos, props)) {
    done(err);
    return;
  }
  uint64_t id = registry().AddCallback(
      this, [done](opResult r) { done(r.ok ? utils::Error() : utils::Error(failureText(r))); });
  int rc = sendPublish(handle_, topic, payload, qos, retained, props, id);
  if (rc != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    done(utils::Error(callError(rc)));
  }
}

namespace {

// A SUBSCRIBE's outcome: Paho's failure, or the first filter the broker refused.
utils::Error subscribeOutcome(const opResult& r, const std::vector<subscribeEntry>& entries,
                              bool& connectionDown) {
  connectionDown = false;
  if (!r.ok) {
    // Discarded (-11) means the link went away with the request still pending.
    connectionDown = r.code == MQTTASYNC_DISCONNECTED || r.code == MQTTASYNC_OPERATION_INCOMPLETE;
    return utils::Error(failureText(r));
  }
  for (size_t i = 0; i < r.subReasons.size(); ++i) {
    if (r.subReasons[i] >= 0x80) {
      std::string t = i < entries.size() ? entries[i].topic : std::string();
      return utils::Error(fmt::format("subscription to {} refused: reason code 0x{:02x} ({})", t,
                                      r.subReasons[i], reasonText(r.subReasons[i])));
    }
  }
  return {};
}

}  // namespace

utils::Error managedConn::Subscribe(const std::vector<subscribeEntry>& entries,
                                    Clock::time_point deadline, bool& connectionDown) {
  connectionDown = false;
  if (!handle_) {
    connectionDown = true;
    return utils::Error("not connected");
  }
  if (entries.empty()) return utils::Error("nothing to subscribe");
  std::vector<char*> topics;
  std::vector<int> qos;
  std::vector<MQTTSubscribe_options> so;
  for (const auto& e : entries) {
    topics.push_back(const_cast<char*>(e.topic.c_str()));
    qos.push_back(e.qos);
    MQTTSubscribe_options o = MQTTSubscribe_options_initializer;
    o.noLocal = 1;
    o.retainAsPublished = 0;
    o.retainHandling = 0;
    so.push_back(o);
  }
  auto [id, ch] = registry().Add();
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.context = idContext(id);
  ro.onSuccess5 = entries.size() == 1 ? &onSubSuccessOne : &onSubSuccessMany;
  ro.onFailure5 = &onOpFailure;
  ro.subscribeOptions = so.front();
  ro.subscribeOptionsCount = static_cast<int>(so.size());
  ro.subscribeOptionsList = so.data();
  int rc = MQTTAsync_subscribeMany(handle_, static_cast<int>(topics.size()), topics.data(),
                                   qos.data(), &ro);
  if (rc != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    connectionDown = rc == MQTTASYNC_DISCONNECTED;
    return utils::Error(callError(rc));
  }
  if (onPahoThread()) {
    registry().Remove(id);
    return {};
  }
  opResult r;
  if (!waitOp(id, *ch, deadline, r)) return utils::Error("subscribe timeout");
  return subscribeOutcome(r, entries, connectionDown);
}

namespace {

// One asynchronous subscribe: Paho's outcome or the bound, whichever comes first.
struct asyncSubscribe {
  explicit asyncSubscribe(boost::asio::any_io_executor ex) : ex(ex), timer(ex) {}
  void finish(const utils::Error& err, bool down) {  // on the executor
    if (finished) return;
    finished = true;
    timer.cancel();
    auto fn = std::move(done);
    if (fn) fn(err, down);
  }
  boost::asio::any_io_executor ex;
  boost::asio::steady_timer timer;
  std::function<void(const utils::Error&, bool)> done;
  bool finished = false;
};

}  // namespace

void managedConn::SubscribeAsync(const std::vector<subscribeEntry>& entries, Clock::duration bound,
                                 std::function<void(const utils::Error&, bool)> done) {
  auto op = std::make_shared<asyncSubscribe>(ex_);
  op->done = std::move(done);
  // Like every handler of this connection: not once it is destroyed.
  auto finish = [l = life_, op](utils::Error err, bool down) {
    boost::asio::post(op->ex, [l, op, err = std::move(err), down] {
      std::lock_guard<std::mutex> lock(l->mu);
      if (l->self) op->finish(err, down);
    });
  };
  if (!handle_) return finish(utils::Error("not connected"), true);
  if (entries.empty()) return finish(utils::Error("nothing to subscribe"), false);
  std::vector<char*> topics;
  std::vector<int> qos;
  std::vector<MQTTSubscribe_options> so;
  for (const auto& e : entries) {
    topics.push_back(const_cast<char*>(e.topic.c_str()));
    qos.push_back(e.qos);
    MQTTSubscribe_options o = MQTTSubscribe_options_initializer;
    o.noLocal = 1;
    o.retainAsPublished = 0;
    o.retainHandling = 0;
    so.push_back(o);
  }
  // Paho's outcome arrives on its thread: it is only posted from there.
  uint64_t id = registry().AddCallback(this, [finish, entries](opResult r) {
    bool down = false;
    utils::Error err = subscribeOutcome(r, entries, down);
    finish(std::move(err), down);
  });
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.context = idContext(id);
  ro.onSuccess5 = entries.size() == 1 ? &onSubSuccessOne : &onSubSuccessMany;
  ro.onFailure5 = &onOpFailure;
  ro.subscribeOptions = so.front();
  ro.subscribeOptionsCount = static_cast<int>(so.size());
  ro.subscribeOptionsList = so.data();
  int rc = MQTTAsync_subscribeMany(handle_, static_cast<int>(topics.size()), topics.data(),
                                   qos.data(), &ro);
  if (rc != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    return finish(utils::Error(callError(rc)), rc == MQTTASYNC_DISCONNECTED);
  }
  boost::asio::post(op->ex, [l = life_, op, bound] {
    if (op->finished) return;
    op->timer.expires_after(bound);
    op->timer.async_wait([l, op](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard<std::mutex> lock(l->mu);
      if (l->self) op->finish(utils::Error("subscribe timeout"), false);
    });
  });
}

void managedConn::onExecutor(std::function<void(managedConn&)> fn) {
  boost::asio::post(ex_, [l = life_, fn = std::move(fn)] {
    std::lock_guard<std::mutex> lock(l->mu);
    if (l->self) fn(*l->self);
  });
}

// which: 0 the attempt's deadline, 1 the wait timer. A new arming of either, or disarm(),
// makes every earlier arming's handler do nothing (gen).
void managedConn::arm(int which, Clock::duration d, void (managedConn::*step)()) {
  auto& t = which == 0 ? life_->attemptTimer : life_->waitTimer;
  uint64_t gen = ++life_->gen;
  t.expires_after(d);
  t.async_wait([l = life_, gen, step](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lock(l->mu);
    if (!l->self || l->gen != gen) return;
    (l->self->*step)();
  });
}

void managedConn::disarm() {
  ++life_->gen;
  life_->attemptTimer.cancel();
  life_->waitTimer.cancel();
}

void managedConn::nextAttempt() {
  if (shutdown_) return stopped();
  bool previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = attemptInFlight_;
  }
  if (!previous) return beginAttempt();
  // The previous attempt has not reported yet (Paho checks its own time-out late): it may
  // still bring the link up.
  phase_ = phase::waitPrevious;
  watching_ = true;
  arm(1, opts_.connectTimeout, &managedConn::previousDidNotReport);
}

void managedConn::previousDidNotReport() {
  if (shutdown_) return stopped();
  bool previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = attemptInFlight_;
  }
  if (previous) return attemptFailed(utils::Error("previous connect attempt still in progress"));
  beginAttempt();
}

void managedConn::beginAttempt() {
  utils::Error unusable;
  {
    std::lock_guard<std::mutex> lock(mu_);
    attemptDone_ = false;
    attemptOK_ = false;
    linkUp_ = false;
    linkDown_ = false;
    if (opts_.broker.invalid || !handle_) {
      unusable = opts_.broker.invalid ? opts_.broker.invalid : utils::Error("no client handle");
    } else {
      attemptInFlight_ = true;
    }
  }
  if (unusable) return attemptFailed(unusable);
  phase_ = phase::attempting;
  watching_ = false;
  int rc = MQTTAsync_connect(handle_, &connOpts_);
  if (rc != MQTTASYNC_SUCCESS) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      attemptInFlight_ = false;
    }
    return attemptFailed(utils::Error(fmt::format("connect: {}", callError(rc))));
  }
  arm(0, opts_.connectTimeout, &managedConn::attemptTimedOut);
}

void managedConn::attemptTimedOut() {
  if (phase_ != phase::attempting) return;
  if (shutdown_) return stopped();
  attemptFailed(utils::Error("connect timeout"));  // the attempt is abandoned, not ended
}

void managedConn::attemptReported() {
  bool done, ok;
  utils::Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done = attemptDone_;
    ok = attemptOK_;
    err = attemptErr_;
  }
  switch (phase_) {
    case phase::attempting:
      if (!done) return;  // a report of an earlier attempt
      disarm();
      if (shutdown_) return stopped();
      if (ok) return linkUp();
      return attemptFailed(err);
    case phase::waitPrevious:
    case phase::retrying:
      // An attempt we stopped waiting for has brought the link up after all.
      if (watching_ && done && ok) {
        disarm();
        if (shutdown_) return stopped();
        return linkUp();
      }
      return;
    default:
      return;
  }
}

void managedConn::attemptFailed(const utils::Error& err) {
  if (shutdown_) return stopped();
  if (cb_.onConnectError) cb_.onConnectError(err);
  if (shutdown_) return stopped();
  {
    std::lock_guard<std::mutex> lock(mu_);
    watching_ = attemptInFlight_;
  }
  phase_ = phase::retrying;
  arm(1, opts_.retryDelay, &managedConn::retryDelayOver);
}

void managedConn::retryDelayOver() {
  if (shutdown_) return stopped();
  bool cameUp;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cameUp = watching_ && attemptDone_ && attemptOK_;
  }
  if (cameUp) return linkUp();  // reported in the same moment: its report finds us up
  haveLastUp_ = false;
  nextAttempt();
}

void managedConn::linkUp() {
  phase_ = phase::up;
  watching_ = false;
  lastUp_ = Clock::now();
  haveLastUp_ = true;
  reportFirst({});
  setTCPNoDelayToPort(brokerPort(opts_.broker.uri));
  if (cb_.onConnectionUp) cb_.onConnectionUp(this);
  // A loss reported meanwhile comes as linkLost, posted after this.
}

void managedConn::linkLost() {
  if (phase_ != phase::up) return;
  if (shutdown_) return stopped();
  bool byServer;
  int reason;
  bool hasProps;
  std::string reasonString;
  std::string downText;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!linkDown_) return;
    linkDown_ = false;
    byServer = downByServer_;
    downText = std::move(downText_);
    downText_.clear();
    reason = downReason_;
    hasProps = downHasProps_;
    reasonString = downReasonString_;
  }
  if (byServer) {
    if (cb_.onServerDisconnect) cb_.onServerDisconnect(reason, hasProps, reasonString);
  } else {
    if (cb_.onClientError)
      cb_.onClientError(utils::Error(downText.empty() ? "connection lost" : downText));
  }
  if (shutdown_) return stopped();
  // Not sooner than one second after the lost link came up.
  phase_ = phase::reconnectWait;
  auto wait = lastUp_ + std::chrono::seconds(1) - Clock::now();
  if (wait <= Clock::duration::zero()) return nextAttempt();
  arm(1, wait, &managedConn::nextAttempt);
}

void managedConn::stopped() {
  if (phase_ == phase::stopped) return;
  phase_ = phase::stopped;
  disarm();
  reportFirst(utils::Error("context canceled"));
}

void managedConn::reportFirst(const utils::Error& err) {
  if (firstReported_) return;
  firstReported_ = true;
  auto fn = std::move(onFirst_);
  if (fn) fn(err);
}

void managedConn::onConnectSuccess(void* ctx, MQTTAsync_successData5* d) {
  pahoScope scope;
  auto* self = static_cast<managedConn*>(ctx);
  uint32_t maxPacket = 0;
  if (d && MQTTProperties_hasProperty(&d->properties, MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE)) {
    maxPacket = static_cast<uint32_t>(
        MQTTProperties_getNumericValue(&d->properties, MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE));
  }
  self->brokerMaxPacket_ = maxPacket;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->attemptInFlight_ = false;
    self->attemptDone_ = true;
    self->attemptOK_ = true;
    self->linkUp_ = true;
    self->linkDown_ = false;
    self->closingTooLarge_ = false;
    // Under the lock: the destructor waits for this report, and nothing of the
    // connection may be touched once it has it.
    self->onExecutor([](managedConn& c) { c.attemptReported(); });
    self->cv_.notify_all();
  }
}

void managedConn::onConnectFailure(void* ctx, MQTTAsync_failureData5* d) {
  pahoScope scope;
  auto* self = static_cast<managedConn*>(ctx);
  opResult r = failureResult(d);
  std::string text;
  if (r.reason >= 0x80) {
    text = fmt::format("connack reason code 0x{:02x} ({})", r.reason, reasonText(r.reason));
  } else {
    text = fmt::format("connect failed: {}", callError(r.code));
  }
  if (!r.message.empty()) text += ": " + r.message;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->attemptInFlight_ = false;
    self->attemptDone_ = true;
    self->attemptOK_ = false;
    self->attemptErr_ = utils::Error(text);
    self->onExecutor([](managedConn& c) { c.attemptReported(); });  // under the lock: see above
    self->cv_.notify_all();
  }
}

void managedConn::onConnectionLost(void* ctx, char*) {
  pahoScope scope;
  auto* self = static_cast<managedConn*>(ctx);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (!self->linkUp_) return;
    self->linkUp_ = false;
    self->linkDown_ = true;
    self->downByServer_ = false;
    self->onExecutor([](managedConn& c) { c.linkLost(); });
    self->cv_.notify_all();
  }
}

void managedConn::onDisconnected(void* ctx, MQTTProperties* props, enum MQTTReasonCodes rc) {
  pahoScope scope;
  auto* self = static_cast<managedConn*>(ctx);
  std::string reasonString;
  bool hasProps = props && props->count > 0;
  if (hasProps) {
    MQTTProperty* p = MQTTProperties_getProperty(props, MQTTPROPERTY_CODE_REASON_STRING);
    if (p && p->value.data.data)
      reasonString.assign(p->value.data.data, static_cast<size_t>(p->value.data.len));
  }
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (!self->linkUp_) return;
    self->linkUp_ = false;
    self->linkDown_ = true;
    self->downByServer_ = true;
    self->downReason_ = rc;
    self->downHasProps_ = hasProps;
    self->downReasonString_ = std::move(reasonString);
    self->onExecutor([](managedConn& c) { c.linkLost(); });
    self->cv_.notify_all();
  }
}

uint64_t receivedPacketSize(size_t topicLen, const MQTTAsync_message* msg) {
  uint64_t props = 0, payload = 0;
  int qos = 0;
  if (msg) {
    props = msg->properties.length > 0 ? static_cast<uint64_t>(msg->properties.length) : 0;
    payload = msg->payloadlen > 0 ? static_cast<uint64_t>(msg->payloadlen) : 0;
    qos = msg->qos;
  }
  uint64_t remaining = 2 + topicLen + (qos > 0 ? 2 : 0) + varintSize(props) + props + payload;
  return 1 + varintSize(remaining) + remaining;
}

void managedConn::refuseTooLarge(uint64_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!linkUp_ || closingTooLarge_.exchange(true)) return;  // this link is ending already
  }
  log::Warnf(
      "drop a message of {} bytes from broker {}: above the maximum packet size of {} "
      "bytes announced to it; disconnect (0x95 packet too large)",
      size, opts_.broker.uri, opts_.maxPacketSize);
  // The link ends once the DISCONNECT is out; Paho reports no loss for a disconnect it was
  // asked for, so its outcome ends the link here and the driver connects anew.
  uint64_t id = registry().AddCallback(this, [this](opResult) { endLink("packet too large"); });
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  d.reasonCode = MQTTREASONCODE_PACKET_TOO_LARGE;
  d.timeout = 0;
  d.context = idContext(id);
  d.onSuccess5 = &onDiscSuccess;
  d.onFailure5 = &onOpFailure;
  if (MQTTAsync_disconnect(handle_, &d) != MQTTASYNC_SUCCESS) {
    registry().Remove(id);
    endLink("packet too large");
  }
}

void managedConn::endLink(const char* why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!linkUp_) return;
    linkUp_ = false;
    linkDown_ = true;
    downByServer_ = false;
    downText_ = why;
  }
  cv_.notify_all();
  onExecutor([](managedConn& c) { c.linkLost(); });
}

int managedConn::onMessageArrived(void* ctx, char* topic, int topicLen, MQTTAsync_message* msg) {
  pahoScope scope;
  auto* self = static_cast<managedConn*>(ctx);
  size_t tlen = topic ? (topicLen > 0 ? static_cast<size_t>(topicLen) : std::strlen(topic)) : 0;
  // Above the size we announced the broker must not send: drop it before anything of it
  // is copied or looked at, and end the connection as MQTT 5 has a client do (0x95). Paho
  // has read the whole packet by now; it has no way to refuse one earlier.
  if (self->opts_.maxPacketSize > 0) {
    uint64_t size = receivedPacketSize(tlen, msg);
    bool closing = self->closingTooLarge_.load();
    if (size > self->opts_.maxPacketSize || closing) {
      if (msg) MQTTAsync_freeMessage(&msg);
      if (topic) MQTTAsync_free(topic);
      if (!closing) self->refuseTooLarge(size);
      return 1;
    }
  }
  if (self->cb_.onPublishReceived) {
    receivedMessage rm;
    if (topic)
      rm.topic = topicLen > 0 ? std::string_view(topic, static_cast<size_t>(topicLen))
                              : std::string_view(topic);
    std::string responseTopic;
    if (msg) {
      if (msg->payload && msg->payloadlen > 0)
        rm.payload = std::string_view(static_cast<const char*>(msg->payload),
                                      static_cast<size_t>(msg->payloadlen));
      rm.qos = msg->qos;
      rm.retained = msg->retained != 0;
      if (MQTTProperties_hasProperty(&msg->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC)) {
        MQTTProperty* p =
            MQTTProperties_getProperty(&msg->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC);
        if (p) {
          // Present, even empty: the receiver refuses an empty one (no topic name).
          if (p->value.data.data && p->value.data.len > 0)
            responseTopic.assign(p->value.data.data, static_cast<size_t>(p->value.data.len));
          rm.responseTopic = &responseTopic;
        }
      }
    }
    self->cb_.onPublishReceived(rm);
  }
  if (msg) MQTTAsync_freeMessage(&msg);
  if (topic) MQTTAsync_free(topic);
  return 1;
}

}  // namespace mqlib::mq
