#pragma once
// The process's operational figures, for the diagnostics listener's /metrics page (the
// Prometheus text format) and its /ready and /debug/state pages.
//
// One process-wide prometheus-cpp registry holds every counter and gauge; the text is made
// by prometheus-cpp's TextSerializer when the page is asked for. The functions below are
// the only way in: callers never touch the registry.
//
// Cost on the hot paths (a relay, a tunnel frame, a message): no lock and no label map.
// Every label set is looked up once, on its first use, and the Counter& (an atomic) is kept
// in a fixed table of atomic pointers; later events only load that pointer and add. Label
// values come from small closed sets (peer, direction, result code 0..255, message ID
// 0..255, the enumerations below); anything outside them is counted as "other", so no
// peer can make the label space grow. The histograms (relay and join durations) are our
// own (atomic buckets, one family class), because prometheus-cpp's Histogram takes a mutex
// on every Observe; the page collects them beside the registry's families. Each family,
// of whichever kind, is made by one helper that also puts it on the page.
//
// The cloud link's per-peer state (what /ready shows: the state, since when, the last
// error) is kept here too, under a small mutex of its own: state changes are rare.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
}

namespace mqlib::metrics {

// Peers, numbered as the local link's PeerType (1 group server, 2 cloud); 0: none/other.
using Peer = int8_t;
const char* PeerName(Peer p);  // "group", "cloud", "other"

enum class Dir : uint8_t { In = 0, Out = 1 };  // towards this process / away from it

// ---- build and process ----
void SetBuildInfo(const std::string& version, const std::string& buildTimeUnix);

// ---- cloud link, per peer ----
// A cloud client's state machine moved to `state` (its number) named `name`.
void CloudLinkState(Peer p, int state, std::string_view name);
// The last thing that went wrong on the peer's link (kept until the next one).
void CloudLinkError(Peer p, std::string_view text);
// One connection attempt to the peer's broker began / failed.
void BrokerAttempt(Peer p);
void BrokerAttemptFailed(Peer p);
// A join ended with the peer's result code (0 success), or with no answer at all (-1).
void JoinResult(Peer p, int code);
// A join request was answered `seconds` after it was sent (one without an answer is
// counted by JoinResult alone).
void JoinDuration(Peer p, double seconds);
// A token request ended: answered with a token (ok) or not.
void TokenRefresh(Peer p, bool ok);
// One message to or from the peer over its broker, by cloud message ID.
void PeerMessage(Peer p, Dir d, uint32_t msgID);

struct LinkStatus {
  bool known = false;  // the peer's link has reported a state since the process started
  int state = 0;
  std::string stateName;
  std::chrono::steady_clock::time_point since;  // when it entered the state
  std::chrono::system_clock::time_point sinceWall;
  std::string lastError;  // empty: none so far
  std::chrono::system_clock::time_point lastErrorWall;
};
LinkStatus CloudLinkStatus(Peer p);

// ---- relays and open-API calls (the inbound dispatch) ----
enum class RelayKind : uint8_t { Http = 0, OpenAPI = 1 };
// A relay began: relays in flight + 1.
void RelayStarted(RelayKind k);
// A relay that RelayStarted counted ended with result code `code` after `seconds`:
// in flight - 1, the count by code + 1, the latency observed.
void RelayDone(RelayKind k, uint8_t code, double seconds);
// A request was turned away at one of the dispatch's bounds. Call the lookup once (e.g. in
// a static) and Increment the counter it gives on each rejection.
prometheus::Counter& DispatchRejectedCounter(std::string_view bound);
// The same, looking the bound up every time (off the hot paths).
void DispatchRejected(std::string_view bound);

// ---- WebSocket tunnels ----
enum class TunnelEnd : uint8_t {
  PeerClosed = 0,   // the peer asked to close the session
  LocalClosed = 1,  // the local server closed its WebSocket
  Idle = 2,         // no traffic for too long
  LinkLost = 3,     // the broker link or its client went away
  Error = 4,        // a read, write or protocol error
  Rejected = 5,     // refused at a bound before it was opened
  Other = 6,
};
void TunnelOpened(Peer p);
void TunnelEnded(Peer p, TunnelEnd cause);  // only for a session TunnelOpened counted
void TunnelFrame(Dir d, size_t bytes);
// Frames sent and not yet acknowledged by the broker: + on send, - on the acknowledgement.
void TunnelUnacked(int64_t delta);

// ---- local link ----
void LocalLinkConnected(bool up);  // every up after the first counts as a reconnection
// A connected link whose writes make no progress is reported down (and up again once a
// write completes) without counting as a reconnection.
void LocalLinkStalled(bool stalled);
bool LocalLinkUp();  // connected and not stalled
std::chrono::steady_clock::time_point LocalLinkSince();
std::chrono::system_clock::time_point LocalLinkSinceWall();
void LocalLinkError(std::string_view text);
std::string LocalLinkLastError();
void LocalMessage(Dir d);

// ---- sequence pool and self-upgrade ----
void SequenceTaken();
void SequenceFreed();
void SequenceNoWaiter();  // an answer arrived for a number nobody waits on
enum class UpgradeOutcome : uint8_t {
  UpdateFailed = 0,   // apt-get update failed
  InstallFailed = 1,  // apt-get install failed
  Installed = 2,      // a new version was installed (the process restarts)
  Newest = 3,         // already the newest version
  GaveUp = 4,         // every retry failed
};
void Upgrade(UpgradeOutcome o);

// ---- the page ----
// A gauge that is read rather than counted: the page's maker sets it before Scrape.
void SetLocalQueueDepth(size_t n);
// The whole exposition text (process figures taken now).
std::string Scrape();

}  // namespace mqlib::metrics
