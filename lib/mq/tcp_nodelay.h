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
// book-keeping and caps it at net.core.wmem_max).
inline constexpr int kBrokerSendBuffer = 1 << 20;

// Sets TCP_NODELAY on every TCP socket of this process whose peer port is `port`, and raises
// its send buffer to kBrokerSendBuffer where it is smaller; returns how many sockets got
// TCP_NODELAY. Paho C never sets either and gives no access to its socket: without
// TCP_NODELAY a small write that follows another one (a PUBACK, then a PUBLISH) waits for
// the peer's delayed ACK, some 40 ms per exchange. Without the send buffer a large publish
// on a fresh connection fills the few tens of kB the kernel starts with, and Paho writes
// the rest only when its receive thread's poll times out, once a second (a 1 MiB answer
// on a 40 ms, 8 Mbit/s line took 3.8 s against 1.2 s on plain TCP). A set send buffer ends
// the kernel's tuning of it, so the size is the most the daemon's large answers need.
// Both options are harmless on any TCP socket, so a socket that is closed and reused
// meanwhile by someone else cannot be hurt.
int setTCPNoDelayToPort(int port);

}  // namespace mqlib::mq
