// The TCP and UDP sockets of this program's network namespace from
// /proc/net/{tcp,tcp6,udp,udp6}, and their owners from /proc/<pid>/fd
// ("socket:[inode]" links). Safe from any thread; keeps nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

struct SocketRow {
  std::string protocol;  // "tcp" or "udp"
  std::string localAddress, remoteAddress;
  int localPort = 0, remotePort = 0;
  std::string state;  // the TCP state's name; "listen" for every UDP row
  uint64_t inode = 0;
};

// The name of a /proc/net TCP state (0A listen; 0C, a request socket, counts
// as syn_received); "unknown" for others.
std::string tcpStateName(int state);

// The text of an address as the table stores it: 8 hex digits (IPv4) or 32
// (IPv6, four 32-bit words), each word in this machine's byte order. IPv6 is
// written compressed in lower case, an IPv4-mapped address as dotted IPv4.
// Empty for a malformed field.
std::string procNetAddress(std::string_view hex);

// The rows of one table's text; malformed lines are skipped.
std::vector<SocketRow> parseProcNetTable(std::string_view text, bool tcp);

struct SocketTables {
  std::vector<SocketRow> rows;
  // One text per table that could not be read.
  std::vector<std::string> failures;
};
// Reads the four tables in the order tcp, tcp6, udp, udp6. Fails only when
// none could be read.
Result<SocketTables> readSocketTables(const std::string& proc = "/proc");

struct SocketOwners {
  // inode → owning PIDs, ascending and distinct.
  std::unordered_map<uint64_t, std::vector<int32_t>> byInode;
  // Some process's descriptors could not be read (EACCES).
  bool permissionDenied = false;
};
SocketOwners readSocketOwners(const std::string& proc = "/proc");

}  // namespace vorna::platform
