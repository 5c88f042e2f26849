#pragma once
// The descriptor sweep that turns Nagle's algorithm off for a broker connection and gives
// it a send buffer that takes a large message in one write.
//
// Why it exists: Paho C never sets TCP_NODELAY and gives no access to its socket, so the
// options are set from outside, on every socket of the process that is connected to the
// broker's port, right after a connection comes up.
//
// What it may touch: the process's descriptors, read from /proc/self/fd, and on each of
// them only the two socket options, on TCP sockets whose peer has that port. It never
// closes, reads or writes a descriptor.
//
// Threads: any; it holds no state (a connection's driver task calls it).

namespace mqlib::mq {

// The send buffer asked for on a broker connection (the kernel doubles it for its own
// book-keeping and caps it at net.core.wmem_max), and the largest smoothed round trip of a
// connection that gets it.
inline constexpr int kBrokerSendBuffer = 1 << 20;
inline constexpr unsigned kBrokerSendBufferMaxRTTMicros = 200000;

// Sets TCP_NODELAY on every TCP socket of this process whose peer port is `port`; returns
// how many. Paho C never sets it and gives no access to its socket: without it a small
// write that follows another one (a PUBACK, then a PUBLISH) waits for the peer's delayed
// ACK, some 40 ms per exchange.
//
// On the same sockets, where the round trip so far is at most
// kBrokerSendBufferMaxRTTMicros, it raises the send buffer to kBrokerSendBuffer if it is
// smaller. A fresh connection starts with a few tens of kB; Paho writes what fits and the
// rest only when its receive thread's poll times out, once a second, so that a 1 MiB
// answer on a 40 ms, 8 Mbit/s line took 3.8 s against 1.2 s on plain TCP (1.2 s with the
// larger buffer). On a slow line the larger buffer would do harm: everything Paho hands
// over is "sent" for it, its keep-alive PINGREQ then waits behind the whole answer in the
// kernel (some 40 s for 1 MiB at 256 kbit/s), and Paho gives up on the PINGRESP after the
// keep-alive and drops a link that is still delivering. A long round trip is the sign of
// such a line that a connection has at this point. A set send buffer ends the kernel's
// own tuning of it.
//
// Both options are harmless on any TCP socket, so a socket that is closed and reused
// meanwhile by someone else cannot be hurt.
int setTCPNoDelayToPort(int port);

}  // namespace mqlib::mq
