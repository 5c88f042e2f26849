#pragma once
// The bounds of the inbound path, in one place. The box is a small ARM board (1 to 4 GiB,
// a few cores) that serves one school: the figures leave room for the busiest school we
// know of several times over, and keep the worst case of each within a few tens of MiB
// of bookkeeping. Past a bound the requester gets its family's failure code at once and a
// warning names the bound; nothing waits and nothing is dropped silently.

#include <cstddef>

namespace proxy::cloud {

// HTTP and open-API relays in flight, per peer (the cloud and the group server each have
// this much of their own, so that relays one peer keeps waiting on a slow endpoint never
// refuse the other's). Each holds an easy handle, a loopback socket and its request (about
// 20 KiB without bodies), never a thread; 1,024 answers a burst of a thousand slow calls.
// Past it: code 5 ("relays in flight reached the bound of %d, refuse msg:%d").
constexpr size_t kMaxRelaysInFlight = 1024;
// The bytes of those relays' requests (URL, headers, body), per peer. A request is at most
// one inbound packet (16 MiB); 64 MiB lets four of the largest run at once beside many
// small ones. Past it: code 5 ("relay bytes in flight reached the bound of %d, refuse
// msg:%d of %d bytes"). A response body is bounded per relay by what its reply can carry.
constexpr size_t kMaxRelayBytesInFlight = 64u << 20;

// Tunnel sessions per peer (per cloud client). Each holds two sockets, its queue (20
// messages) and a read buffer; a classroom opens a few dozen. Past it: code 6 ("tunnel
// sessions of client:%d reached the bound of %d, refuse %s").
constexpr size_t kMaxTunnelsPerPeer = 256;

// The bytes in one tunnel session's queue from the cloud (20 messages at most, beside its
// waiting room of 1,000 messages and 1 MiB, mq_ws_client.h). A message larger than this
// still goes into an empty queue. Past it messages wait in the waiting room, and past that
// they are dropped with a warning ("ws msg queue of :%s is full, drop msg len:%d").
constexpr size_t kTunnelQueueBytes = 4u << 20;

// Commands queued for each command executor (see service.h), per peer: each peer (cloud,
// group server) has a share of its own, so that one peer's flood never crowds out the
// other's commands. A command is small and peers send a handful a minute; a full share
// means the executor is stuck behind a dead local server or broker, or the peer floods.
// Past it the command is dropped with a warning ("command queue %s is full (%d), drop
// msg:%d"): commands have no reply.
constexpr size_t kCommandQueue = 64;
// The bytes of the commands a peer has queued for one executor (configuration lists are
// the large ones: a few hundred KiB at most).
constexpr size_t kCommandQueueBytes = 8 << 20;
// Self-upgrade attempts queued for the upgrade worker, per peer. The upgrader posts one
// attempt at a time, and upgrade commands that find a run pending are merged into it
// (commands.h), so no peer's commands can fill it.
constexpr size_t kUpgradeQueue = 4;

// Relays of one peer waiting to be decoded (dispatch.cpp), in count and in bytes of their
// bodies. The decoding runs on the daemon's I/O context, one relay at a time, taking turns
// with the other peer, so that one peer's flood costs the other at most one relay's
// decoding (a 16 MiB body takes about 200 ms). Past it: code 5 ("relays waiting of peer:%d
// reached the bound of %d (%d bytes), refuse msg:%d").
constexpr size_t kRelayDecodeQueue = 256;
constexpr size_t kRelayDecodeBytes = 32 << 20;

}  // namespace proxy::cloud
