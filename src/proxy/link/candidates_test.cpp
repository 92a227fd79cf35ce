/*
 * Table tests pin down how parseRemoteCandidates orders its probes for each input form, which
 * inputs it refuses and with which user-facing message, how peerURL keeps a path out of the host
 * part, and which IP literals validateRemoteHost accepts. Candidates are compared as BaseURL plus
 * AdminPath strings, so one expected string checks scheme, host, port and path together.
 */
#include "proxy/link/candidates.h"

#include <gtest/gtest.h>

namespace vorna::proxy::link {
namespace {

// Flattens each candidate into BaseURL followed by AdminPath, keeping probe order, so a whole list
// compares with one EXPECT_EQ.
std::vector<std::string> bases(const std::vector<RemoteAddress>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.BaseURL + a.AdminPath);
  return out;
}

// The order follows the form typed: a bare IP tries http on kDefaultRemotePort, https on it, then
// https on 443; a bare name tries https on 443, http on 80, then http on the default port; a port
// without scheme tries http then https on that port; scheme plus port gives one candidate; a
// scheme alone tries its standard port, then the other scheme's. Scheme case, outer spaces and
// trailing slashes are normalised, and a path of only "/" means "/@admin".
TEST(ParseRemoteCandidates, ProbeOrderByInputForm) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.5", {"http://192.168.1.5:19188/@admin", "https://192.168.1.5:19188/@admin", "https://192.168.1.5:443/@admin"}},
      {"nas.example.com", {"https://nas.example.com:443/@admin", "http://nas.example.com:80/@admin", "http://nas.example.com:19188/@admin"}},
      {"192.168.1.5:19188", {"http://192.168.1.5:19188/@admin", "https://192.168.1.5:19188/@admin"}},
      {"https://192.168.1.5:19188", {"https://192.168.1.5:19188/@admin"}},
      {"https://nas.example.com", {"https://nas.example.com:443/@admin", "http://nas.example.com:80/@admin"}},
      {"http://nas.example.com", {"http://nas.example.com:80/@admin", "https://nas.example.com:443/@admin"}},
      {"HTTP://127.0.0.1:8080/", {"http://127.0.0.1:8080/@admin"}},
      {"[::1]", {"http://[::1]:19188/@admin", "https://[::1]:19188/@admin", "https://[::1]:443/@admin"}},
      {"[fd00::5]:9000", {"http://[fd00::5]:9000/@admin", "https://[fd00::5]:9000/@admin"}},
      {"  127.0.0.1:1/panel/  ", {"http://127.0.0.1:1/panel", "https://127.0.0.1:1/panel"}},
      {"http://h.example/a/b//", {"http://h.example:80/a/b", "https://h.example:443/a/b"}},
  };
  // ASSERT stops at the first input that fails to parse and prints its error text, so got is never
  // dereferenced on failure.
  for (const auto& c : cases) {
    auto got = parseRemoteCandidates(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().message();
    EXPECT_EQ(bases(*got), c.want) << c.input;
  }
}

TEST(ParseRemoteCandidates, CandidateFields) {
  auto got = parseRemoteCandidates("[fec0::1]:5");  // outside fe80::/10 → allowed
  ASSERT_TRUE(got);
  const RemoteAddress& a = got->front();
  EXPECT_EQ(a.Scheme, "http");
  EXPECT_EQ(a.HostPort, "[fec0::1]:5");
  EXPECT_EQ(a.AdminPath, "/@admin");
  EXPECT_EQ(a.BaseURL, "http://[fec0::1]:5");
}

// Each refusal is checked by its exact message, since these strings reach the user. The last rows
// spell IPv4 hosts as one integer, in hex, in short dotted form or in octal; they are refused like
// the ranges they denote, so the host check works on the canonical address rather than on the text
// typed.
TEST(ParseRemoteCandidates, Refusals) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "请输入服务器地址"},
      {"   ", "请输入服务器地址"},
      {"127.0.0.1:abc", "地址格式不正确"},
      {"http://[::1", "地址格式不正确"},
      {"ftp://127.0.0.1", "只支持 http 或 https"},
      {"http://user:pw@127.0.0.1", "地址里不能包含用户名密码"},
      {"user@127.0.0.1:19188", "地址里不能包含用户名密码"},
      {"127.0.0.1:19188/?x=1", "地址里不能包含查询参数"},
      {"127.0.0.1:19188/#frag", "地址里不能包含查询参数"},
      {"http://:19188", "地址缺少主机名"},
      {"169.254.1.1", "不允许连接该地址"},
      {"0.0.0.0:19188", "不允许连接该地址"},
      {"224.0.0.1", "不允许连接该地址"},
      {"[fe80::1]", "不允许连接该地址"},
      {"[ff02::1]:80", "不允许连接该地址"},
      {"[::]", "不允许连接该地址"},
      {"[::ffff:169.254.3.4]", "不允许连接该地址"},
      {"127.0.0.1:0", "端口不正确"},
      {"127.0.0.1:65536", "端口不正确"},
      {"127.0.0.1:99999999999", "端口不正确"},
      {"127.0.0.1/a/../b", "后台路径不正确"},
      {"127.0.0.1/..x", "后台路径不正确"},
      {"0:19188", "不允许连接该地址"},
      {"http://0:8080", "不允许连接该地址"},
      {"2852039166", "不允许连接该地址"},
      {"http://2852039166:80/", "不允许连接该地址"},
      {"0xA9FEA9FE:80", "不允许连接该地址"},
      {"169.254.43518:80", "不允许连接该地址"},
      {"0340.0.0.1:80", "不允许连接该地址"},
  };
  for (const auto& c : cases) {
    auto got = parseRemoteCandidates(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().message(), c.want) << c.input;
  }
}

// A shorthand numeric host is rewritten to dotted-quad form in HostPort and BaseURL, so the
// address dialled is the one that was checked.
TEST(ParseRemoteCandidates, ShorthandNumericHostsAreDialledInCanonicalForm) {
  auto got = parseRemoteCandidates("0x7f.1:8080/manage");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->front().HostPort, "127.0.0.1:8080");
  EXPECT_EQ(got->front().BaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(got->front().AdminPath, "/manage");
}

// A path without a leading slash gets one, and space, ? and # are percent-escaped, so an
// "@host:port" prefix stays in the path instead of becoming userinfo.
TEST(PeerURL, PathNeverChangesTheHost) {
  EXPECT_EQ(peerURL("http://127.0.0.1:5", "/@admin/api/session"), "http://127.0.0.1:5/@admin/api/session");
  EXPECT_EQ(peerURL("https://[::1]:5", "@10.0.0.1:80/x"), "https://[::1]:5/@10.0.0.1:80/x");
  EXPECT_EQ(peerURL("http://h:5", "/a b?#"), "http://h:5/a%20b%3F%23");
}

TEST(ValidateRemoteHost, AllowsLoopbackPrivatePublicAndNames) {
  for (auto h : {"127.0.0.1", "::1", "10.0.0.2", "192.168.1.5", "8.8.8.8", "fd00::1", "nas.local", "169.253.0.1"})
    EXPECT_TRUE(validateRemoteHost(h)) << h;
  for (auto h : {"169.254.0.1", "0.0.0.0", "::", "fe80::1", "ff05::2", "239.1.1.1", "::ffff:0.0.0.0"}) {
    auto st = validateRemoteHost(h);
    ASSERT_FALSE(st) << h;
    EXPECT_EQ(st.error().message(), "不允许连接该地址");
  }
}

}  // namespace
}  // namespace vorna::proxy::link
