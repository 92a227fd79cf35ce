/*
 * Checks the /proc/net decoding against text built in the kernel's own table format, then finds a
 * socket the test opened in the live tables. hex4 and hex6 reproduce the table encoding by
 * printing each 32-bit word of an address as a native integer. That way the expected text matches
 * procNetAddress on either byte order. The last test joins readSocketTables and readSocketOwners
 * on inode, as a caller would.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace vorna::platform {
namespace {

// The table text of an IPv4 address as this machine's kernel prints it.
std::string hex4(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  char buf[16];
  // s_addr holds the bytes in network order; printing it as a native integer gives the same text
  // the kernel writes in host order.
  std::snprintf(buf, sizeof buf, "%08X", a.s_addr);
  return buf;
}

std::string hex6(const char* text) {
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  std::string out;
  for (int w = 0; w < 4; w++) {
    uint32_t word;
    // Each group of four bytes is read as one native word, matching how the IPv6 tables store
    // them.
    std::memcpy(&word, a.s6_addr + 4 * w, 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  return out;
}

TEST(ProcNet, AddressTexts) {
  // The last three rows are malformed (empty, seven digits, a non-hex digit), and each gives an
  // empty string.
  const std::pair<std::string, std::string> cases[] = {
      {hex4("127.0.0.1"), "127.0.0.1"},
      {hex4("0.0.0.0"), "0.0.0.0"},
      {hex4("192.0.2.10"), "192.0.2.10"},
      {hex6("::"), "::"},
      {hex6("::1"), "::1"},
      {hex6("::ffff:127.0.0.1"), "127.0.0.1"},
      {hex6("fe80::1"), "fe80::1"},
      {hex6("2001:db8:0:1:0:0:0:1"), "2001:db8:0:1::1"},
      {hex6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},  // the first longest run
      {hex6("2001:db8:1:2:3:4:0:5"), "2001:db8:1:2:3:4:0:5"},  // a single zero group stays
      {"", ""},
      {"0100007", ""},
      {"0100007G", ""},
  };
  for (const auto& [hex, want] : cases) EXPECT_EQ(procNetAddress(hex), want) << hex;
}

TEST(ProcNet, ParsesTables) {
  std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto line = [](const std::string& local, const std::string& remote, const char* st, const char* inode) {
    return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000     0        0 " +
           inode + " 1 0000000000000000 100 0 0 10 0\n";
  };
  // Besides the garbage line, the XYZ address is not hex and port 10000 is 65536, so those three
  // are dropped. The four other lines remain, in order.
  std::string tcp = head + line(hex4("0.0.0.0") + ":1F90", hex4("0.0.0.0") + ":0000", "0A", "1001") +
                    line(hex4("127.0.0.1") + ":1F90", hex4("127.0.0.1") + ":D431", "01", "1002") +
                    line(hex4("127.0.0.1") + ":1F90", hex4("127.0.0.1") + ":D432", "06", "0") +
                    line(hex4("127.0.0.1") + ":1F90", hex4("127.0.0.1") + ":D433", "0C", "0") +
                    "   garbage line\n" + line("XYZ:0050", hex4("0.0.0.0") + ":0000", "0A", "7") +
                    line(hex4("0.0.0.0") + ":10000", hex4("0.0.0.0") + ":0000", "0A", "8");
  auto rows = parseProcNetTable(tcp, true);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].protocol, "tcp");
  EXPECT_EQ(rows[0].localAddress, "0.0.0.0");
  // 1F90 is 8080.
  EXPECT_EQ(rows[0].localPort, 8080);
  EXPECT_EQ(rows[0].remoteAddress, "0.0.0.0");
  EXPECT_EQ(rows[0].remotePort, 0);
  EXPECT_EQ(rows[0].state, "listen");
  EXPECT_EQ(rows[0].inode, 1001u);
  EXPECT_EQ(rows[1].state, "established");
  EXPECT_EQ(rows[1].remotePort, 0xD431);
  EXPECT_EQ(rows[2].state, "time_wait");
  // An inode of 0 is kept, not rejected.
  EXPECT_EQ(rows[2].inode, 0u);
  // 0C maps to syn_received, like 03.
  EXPECT_EQ(rows[3].state, "syn_received");

  // Both UDP lines, whatever their state or remote end, come out as listen with no remote side.
  std::string udp6 = head + line(hex6("::") + ":0035", hex6("::") + ":0000", "07", "2001") +
                     line(hex6("::1") + ":0035", hex6("::1") + ":1234", "01", "2002");
  auto u = parseProcNetTable(udp6, false);
  ASSERT_EQ(u.size(), 2u);
  for (const auto& r : u) {
    EXPECT_EQ(r.protocol, "udp");
    EXPECT_EQ(r.state, "listen");
    EXPECT_EQ(r.remoteAddress, "");
    EXPECT_EQ(r.remotePort, 0);
  }
  EXPECT_EQ(u[0].localAddress, "::");
  EXPECT_EQ(u[0].localPort, 53);
  // Empty text and a heading alone both give no rows.
  EXPECT_TRUE(parseProcNetTable("", true).empty());
  EXPECT_TRUE(parseProcNetTable(head, true).empty());
}

TEST(ProcNet, FindsOwnListenerAndItsOwner) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  auto tables = readSocketTables();
  ASSERT_TRUE(tables) << tables.error().message();
  auto owners = readSocketOwners();
  auto it = std::find_if(tables->rows.begin(), tables->rows.end(), [&](const SocketRow& r) {
    return r.protocol == "tcp" && r.localPort == port && r.state == "listen";
  });
  ASSERT_NE(it, tables->rows.end());
  EXPECT_EQ(it->localAddress, "127.0.0.1");
  auto o = owners.byInode.find(it->inode);
  ASSERT_NE(o, owners.byInode.end());
  // Exactly this process holds the socket.
  EXPECT_EQ(o->second, std::vector<int32_t>{int32_t(::getpid())});
  ::close(fd);

  // No table exists under this path, so none is read and the call fails.
  EXPECT_FALSE(readSocketTables("/nonexistent-proc-folder"));
}

}  // namespace
}  // namespace vorna::platform
