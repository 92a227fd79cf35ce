/*
 * Turns the kernel's /proc/net socket tables into SocketRow values and maps socket inodes to the
 * processes that hold them. readSocketTables reads each table with readProcFile and hands its text
 * to parseProcNetTable. The parser splits lines into fields and decodes addresses, ports and
 * states through endpoint, hexValue and procNetAddress. readSocketOwners works on its own: it
 * walks /proc/<pid>/fd links of the form socket:[inode], so a caller joins the two results on
 * inode. Nothing is kept between calls.
 */
#include "platform/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/net_address.h"
#include "platform/proc_read.h"

namespace vorna::platform {
namespace {

// Accepts 1 to 16 hex digits of either case; 16 digits cannot overflow 64 bits. Example: 1F90
// gives 1*4096 + 15*256 + 9*16 + 0 = 8080.
bool hexValue(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + uint64_t(d);
  }
  out = v;
  return true;
}

// Splits "ADDR:PORT".
bool endpoint(std::string_view field, std::string& address, int& port) {
  // The last colon separates the port, so everything before it goes to procNetAddress whole.
  size_t colon = field.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint64_t p = 0;
  // A port beyond 16 bits, such as 10000 (65536), rejects the line.
  if (!hexValue(field.substr(colon + 1), p) || p > 65535) return false;
  address = procNetAddress(field.substr(0, colon));
  if (address.empty()) return false;
  port = int(p);
  return true;
}

// Reads a whole socket table; 0 or the errno. The tables grow with the
// sockets, tens of thousands of which stay far below the cap.
int readAll(const std::string& path, std::string& out) { return readProcFile(path, out, size_t(64) << 20); }

}  // namespace

std::string tcpStateName(int state) {
  switch (state) {
    case 0x01: return "established";
    case 0x02: return "syn_sent";
    case 0x03: return "syn_received";
    case 0x04: return "fin_wait1";
    case 0x05: return "fin_wait2";
    case 0x06: return "time_wait";
    case 0x07: return "closed";
    case 0x08: return "close_wait";
    case 0x09: return "last_ack";
    case 0x0A: return "listen";
    case 0x0B: return "closing";
    case 0x0C: return "syn_received";
    default: return "unknown";
  }
}

std::string procNetAddress(std::string_view hex) {
  // Only the two widths the tables use are accepted; any other length gives an empty string.
  if (hex.size() != 8 && hex.size() != 32) return {};
  unsigned char bytes[16];
  for (size_t w = 0; w < hex.size() / 8; w++) {
    uint64_t v = 0;
    if (!hexValue(hex.substr(w * 8, 8), v)) return {};
    uint32_t word = uint32_t(v);
    // Example: a word parsed as 0x0100007F is stored in native order, so on a little-endian
    // machine the bytes become 7F 00 00 01, which reads as 127.0.0.1.
    std::memcpy(bytes + w * 4, &word, 4);  // the kernel printed the word in host order
  }
  // hex.size()/2 gives 4 bytes for IPv4 and 16 for IPv6; when fromBytes gives no address the
  // result is empty.
  auto ip = IPAddress::fromBytes(std::string_view(reinterpret_cast<const char*>(bytes), hex.size() / 2));
  return ip ? ip->toString() : std::string();
}

std::vector<SocketRow> parseProcNetTable(std::string_view text, bool tcp) {
  std::vector<SocketRow> rows;
  // Text without a newline has no data lines and gives no rows.
  size_t pos = text.find('\n');  // the heading line
  if (pos == std::string_view::npos) return rows;
  pos++;
  // Reused for every line; only the first n entries belong to the current line.
  std::string_view f[10];
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a trailing newline is still parsed.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    size_t n = 0, i = 0;
    // Fields are split at spaces only. Collection stops at ten fields, so the columns after inode
    // are ignored.
    while (i < line.size() && n < 10) {
      while (i < line.size() && line[i] == ' ') i++;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') i++;
      if (i > start) f[n++] = line.substr(start, i - start);
    }
    // Lines with fewer than ten fields, such as blank or garbage lines, are skipped.
    if (n < 10) continue;
    SocketRow row;
    row.protocol = tcp ? "tcp" : "udp";
    uint64_t st = 0, inode = 0;
    if (!endpoint(f[1], row.localAddress, row.localPort) || !endpoint(f[2], row.remoteAddress, row.remotePort) ||
        !hexValue(f[3], st))
      continue;
    // The inode is decimal; at most 19 digits keeps it within 64 bits. An inode of 0 is accepted.
    bool ok = !f[9].empty() && f[9].size() <= 19;
    for (char c : f[9]) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      inode = inode * 10 + uint64_t(c - '0');
    }
    if (!ok) continue;
    row.inode = inode;
    if (tcp) {
      row.state = tcpStateName(int(st));
    } else {
      // Every UDP row is reported as listen with no remote end, whatever state the table shows.
      row.state = "listen";
      row.remoteAddress.clear();
      row.remotePort = 0;
    }
    // A listening TCP socket keeps its remote address, but its remote port is reported as 0.
    if (tcp && row.state == "listen") row.remotePort = 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<SocketTables> readSocketTables(const std::string& proc) {
  struct Table {
    const char* file;
    bool tcp, v6;
    const char* prefix;
  };
  static const Table tables[] = {
      {"tcp", true, false, "IPv4 TCP 连接表不可用："},
      {"tcp6", true, true, "IPv6 TCP 连接表不可用："},
      {"udp", false, false, "IPv4 UDP 连接表不可用："},
      {"udp6", false, true, "IPv6 UDP 连接表不可用："},
  };
  SocketTables out;
  int read = 0;
  // Holds the text of the table currently being parsed; reused across the four files.
  std::string text;
  for (const auto& t : tables) {
    int err = readAll(proc + "/net/" + t.file, text);
    // A missing IPv6 table is neither listed as a failure nor counted as read.
    if (err == ENOENT && t.v6) continue;  // no IPv6 here: nothing can be bound there
    if (err != 0) {
      out.failures.push_back(std::string(t.prefix) + errnoText(err));
      continue;
    }
    read++;
    auto rows = parseProcNetTable(text, t.tcp);
    out.rows.insert(out.rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  // Reached only when no file could be read; partial success returns the rows with the failures
  // listed.
  if (read == 0) return fail("系统网络连接表读取失败");
  return out;
}

SocketOwners readSocketOwners(const std::string& proc) {
  SocketOwners out;
  DIR* d = ::opendir(proc.c_str());
  // An unreadable proc folder gives an empty map, not an error.
  if (!d) return out;
  constexpr std::string_view prefix = "socket:[";
  char link[64];
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // Only names starting with 1-9 can be pids, so leading zeros and non-numeric entries are
    // skipped.
    if (*name < '1' || *name > '9') continue;
    char* endp = nullptr;
    long pid = std::strtol(name, &endp, 10);
    if (*endp != '\0' || pid <= 0 || pid > 0x7fffffff) continue;
    std::string fdPath = proc + "/" + name + "/fd";
    // O_DIRECTORY makes anything but a folder fail. A process whose descriptors cannot be listed
    // sets permissionDenied and is skipped.
    int dfd = ::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      if (errno == EACCES || errno == EPERM) out.permissionDenied = true;
      continue;
    }
    // On success fdopendir takes over dfd and closedir later closes it; only on failure is dfd
    // closed here.
    DIR* fds = ::fdopendir(dfd);
    if (!fds) {
      ::close(dfd);
      continue;
    }
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      // The link is read relative to the fd folder, with one byte of the buffer kept spare.
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link - 1);
      // A target needs socket:[, at least one digit and ]; failed or shorter reads are skipped.
      if (n <= ssize_t(prefix.size()) + 1) continue;
      std::string_view target(link, size_t(n));
      if (target.substr(0, prefix.size()) != prefix || target.back() != ']') continue;
      uint64_t inode = 0;
      bool ok = true;
      for (char c : target.substr(prefix.size(), target.size() - prefix.size() - 1)) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        inode = inode * 10 + uint64_t(c - '0');
      }
      if (!ok || inode == 0) continue;
      auto& owners = out.byInode[inode];
      // Several descriptors of one process may name the same socket. Consecutive repeats are
      // dropped here; any others are removed after the walk.
      if (owners.empty() || owners.back() != int32_t(pid)) owners.push_back(int32_t(pid));
    }
    ::closedir(fds);
  }
  ::closedir(d);
  for (auto& [inode, owners] : out.byInode) {
    // Forked processes can share a socket, so each list is sorted and deduplicated to make it
    // ascending and distinct.
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  }
  return out;
}

}  // namespace vorna::platform
