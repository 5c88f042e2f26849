/*
 * Walks the process's open descriptors and narrows them to connected stream sockets with the
 * wanted peer port, setting the option on each match.
 */
#include "lib/mq/tcp_nodelay.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace mqlib::mq {

int setTCPNoDelayToPort(int port) {
  // A result of 0 covers a bad port, an unreadable directory and no match alike.
  if (port <= 0) return 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  int n = 0;
  int self = dirfd(dir);
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself holds
    // open.
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM)
      continue;
    sockaddr_storage peer{};
    len = sizeof(peer);
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Stays -1 for other families, such as Unix stream sockets, and so never equals a positive
    // port.
    int peerPort = -1;
    if (peer.ss_family == AF_INET) {
      peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    if (peerPort != port) continue;
    int one = 1;
    if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0) ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace mqlib::mq
