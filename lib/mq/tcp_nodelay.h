#pragma once
// The descriptor sweep that turns Nagle's algorithm off for a broker connection.
//
// Why it exists: Paho C never sets TCP_NODELAY and gives no access to its socket, so the
// option is set from outside, on every socket of the process that is connected to the
// broker's port, right after a connection comes up.
//
// What it may touch: the process's descriptors, read from /proc/self/fd, and on each of
// them only the one socket option, on TCP sockets whose peer has that port. It never closes,
// reads or writes a descriptor.
//
// Threads: any; it holds no state (a connection's driver task calls it).

namespace mqlib::mq {

// Sets TCP_NODELAY on every TCP socket of this process whose peer port is `port`; returns
// how many. Paho C never sets it and gives no access to its socket: without it a small
// write that follows another one (a PUBACK, then a PUBLISH) waits for the peer's delayed
// ACK, some 40 ms per exchange. The option is harmless on any TCP socket, so a socket that
// is closed and reused meanwhile by someone else cannot be hurt.
int setTCPNoDelayToPort(int port);

}  // namespace mqlib::mq
