#pragma once
// The bounds of the inbound path, in one place. The box is a small ARM board (1 to 4 GiB,
// a few cores) that serves one school: the figures leave room for the busiest school we
// know of several times over, and keep the worst case of each within a few tens of MiB
// of bookkeeping. Past a bound the requester gets its family's failure code at once and a
// warning names the bound; nothing waits and nothing is dropped silently.

#include <cstddef>

namespace proxy::cloud {

// HTTP and open-API relays in flight, all peers together. Each holds an easy handle, a
// loopback socket and its request (about 20 KiB without bodies), never a thread; 1,024
// answers a burst of a thousand slow calls. Past it: code 5 ("relays in flight reached the
// bound of %d, refuse msg:%d").
constexpr size_t kMaxRelaysInFlight = 1024;

// Tunnel sessions per peer (per cloud client). Each holds two sockets, its queue (20
// messages) and a read buffer; a classroom opens a few dozen. Past it: code 6 ("tunnel
// sessions of client:%d reached the bound of %d, refuse %s").
constexpr size_t kMaxTunnelsPerPeer = 256;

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
// Self-upgrades waiting for the one that runs, per peer.
constexpr size_t kUpgradeQueue = 4;

}  // namespace proxy::cloud
