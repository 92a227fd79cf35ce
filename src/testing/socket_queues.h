// Waits until a loopback server has taken everything its clients sent, read
// from the kernel's TCP tables: the listener's accept queue is empty, the
// server holds the expected number of connections, and none of them has
// unread bytes. Tests that check what a server does *not* do while clients
// wait use it instead of sleeping, so a slow machine cannot make them pass
// before the server has even seen the clients. IPv4 and IPv6; tests only.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vorna::testing {

struct ServerSocketQueues {
  size_t established = 0;     // server-side connections on the port
  size_t unreadBytes = 0;     // bytes waiting in their receive queues
  size_t acceptBacklog = 0;   // connections the listener has not accepted yet
};

inline ServerSocketQueues serverSocketQueues(int port) {
  ServerSocketQueues q;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != unsigned(port)) continue;
      auto rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      if (state == "0A") q.acceptBacklog += rx;  // a listener's rx_queue is its accept queue
      else if (state == "01") {
        q.established++;
        q.unreadBytes += rx;
      }
    }
  }
  return q;
}

// True once the server on `port` holds at least `connections` connections,
// has accepted every pending one and read every byte sent to it.
inline bool waitUntilServerReadAll(int port, size_t connections,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto q = serverSocketQueues(port);
    if (q.established >= connections && q.unreadBytes == 0 && q.acceptBacklog == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vorna::testing
