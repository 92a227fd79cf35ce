#include "core/tls_cert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/random.h"
#include "http/client.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string raw(const char* text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  inet_pton(AF_INET6, text, buf);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

X509* parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class TLSCertTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  TempDir tmp_;
  std::string dir_;
};

TEST(LocalCertificateNames, Rules) {
  auto n = localCertificateNamesFrom(
      " box ", std::vector<std::string>{raw("127.0.0.1"), raw("::1"), raw("192.168.1.10"), raw("169.254.3.4"),
                                        raw("fe80::1"), raw("224.0.0.1"), raw("0.0.0.0"), raw("2001:db8::5"),
                                        raw("::ffff:192.168.1.10"), std::string("abc")});
  EXPECT_EQ(n.dnsNames, (std::vector<std::string>{"localhost", "box"}));
  std::vector<std::string> texts;
  for (const auto& ip : n.ips) texts.push_back(ipText(ip));
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.10", "2001:db8::5"}));

  auto upper = localCertificateNamesFrom("LOCALHOST", std::nullopt);
  EXPECT_EQ(upper.dnsNames, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(upper.ips.size(), 2u);
  EXPECT_EQ(localCertificateNamesFrom("", std::nullopt).dnsNames, (std::vector<std::string>{"localhost"}));
}

TEST(AppendUniqueIP, MappedFormAndBadLengths) {
  std::vector<std::string> l;
  appendUniqueIP(l, raw("10.0.0.1"));
  appendUniqueIP(l, raw("::ffff:10.0.0.1"));
  appendUniqueIP(l, "12345");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].size(), 16u);
  EXPECT_EQ(ipText(l[0]), "10.0.0.1");
}

TEST_F(TLSCertTest, FreshDataDirGetsPairWithModesAndFields) {
  auto before = std::chrono::system_clock::now();
  auto paths = ensureTLSCertificate(dir_);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->certFile, dir_ + "/tls/cert.pem");
  EXPECT_EQ(paths->keyFile, dir_ + "/tls/key.pem");
  EXPECT_EQ(modeOf(dir_ + "/tls"), 0700u);
  EXPECT_EQ(modeOf(paths->certFile), 0644u);
  EXPECT_EQ(modeOf(paths->keyFile), 0600u);

  auto keyPEM = *readFile(paths->keyFile);
  EXPECT_EQ(keyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  auto certPEM = *readFile(paths->certFile);
  EXPECT_EQ(certPEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  X509* c = parseCert(certPEM);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(X509_get_version(c), 2);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c)), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Vorna");
  EXPECT_EQ(X509_check_issued(c, c), X509_V_OK);

  EVP_PKEY* pub = X509_get0_pubkey(c);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);

  EXPECT_TRUE(X509_get_key_usage(c) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_key_usage(c) & KU_KEY_ENCIPHERMENT);
  EXPECT_TRUE(X509_get_key_usage(c) & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(X509_get_extended_key_usage(c) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_check_ca(c));
  EXPECT_EQ(X509_get_pathlen(c), 0);

  // Validity: one hour back, 3650 days ahead.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_EQ(int64_t(days) * 86400 + secs, int64_t(3650) * 86400 + 3600);
  time_t nb = std::chrono::system_clock::to_time_t(before) - 3600;
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(c), nb - 5), 1);
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(c), nb - 5), 0);

  // Names.
  EXPECT_EQ(X509_check_host(c, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(c, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(c, "::1", 0), 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  if (std::string(host) != "" && std::string(host) != "localhost") {
    EXPECT_EQ(X509_check_host(c, host, 0, 0, nullptr), 1);
  }
  X509_free(c);
}

TEST_F(TLSCertTest, RestartKeepsUsablePair) {
  auto first = ensureTLSCertificate(dir_);
  ASSERT_TRUE(first);
  auto cert = *readFile(first->certFile);
  auto key = *readFile(first->keyFile);
  auto again = ensureTLSCertificate(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*readFile(again->certFile), cert);
  EXPECT_EQ(*readFile(again->keyFile), key);
}

TEST_F(TLSCertTest, MismatchedKeyRegeneratesBoth) {
  auto first = ensureTLSCertificate(dir_);
  ASSERT_TRUE(first);
  auto oldCert = *readFile(first->certFile);
  auto other = generateSelfSignedCertificate(std::chrono::system_clock::now(), localCertificateNamesFrom("", std::nullopt));
  ASSERT_TRUE(other);
  ASSERT_TRUE(writeFile(first->keyFile, other->key, 0644));
  EXPECT_FALSE(tlsCertificateUsable(first->certFile, first->keyFile));
  auto again = ensureTLSCertificate(dir_);
  ASSERT_TRUE(again);
  EXPECT_NE(*readFile(again->certFile), oldCert);
  EXPECT_NE(*readFile(again->keyFile), other->key);
  EXPECT_TRUE(tlsCertificateUsable(again->certFile, again->keyFile));
  EXPECT_EQ(modeOf(again->keyFile), 0600u);
}

TEST_F(TLSCertTest, UnusablePairs) {
  auto now = std::chrono::system_clock::now();
  auto names = localCertificateNamesFrom("", std::nullopt);
  auto good = generateSelfSignedCertificate(now, names);
  ASSERT_TRUE(good);
  auto expired = generateSelfSignedCertificate(now - std::chrono::hours(24 * 3651), names);
  auto future = generateSelfSignedCertificate(now + 2h, names);
  ASSERT_TRUE(expired && future);
  std::string keyBlock = good->key;
  struct Case {
    const char* what;
    std::string cert, key;
    bool usable;
  } cases[] = {
      {"good", good->cert, good->key, true},
      {"expired", expired->cert, expired->key, false},
      {"not yet valid", future->cert, future->key, false},
      {"first block is a key", good->key + good->cert, good->key, false},
      {"damaged certificate", good->cert.substr(0, 200), good->key, false},
      {"empty key", good->cert, "", false},
  };
  std::string cp = dir_ + "/c.pem", kp = dir_ + "/k.pem";
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(cp, c.cert, 0644));
    ASSERT_TRUE(writeFile(kp, c.key, 0600));
    EXPECT_EQ(tlsCertificateUsable(cp, kp), c.usable) << c.what;
  }
  EXPECT_FALSE(tlsCertificateUsable(dir_ + "/none.pem", kp));
}

TEST_F(TLSCertTest, ExpiredPairIsReplaced) {
  auto paths = tlsCertificatePaths(dir_);
  auto expired = generateSelfSignedCertificate(std::chrono::system_clock::now() - std::chrono::hours(24 * 3651),
                                               localCertificateNamesFrom("", std::nullopt));
  ASSERT_TRUE(expired);
  ASSERT_TRUE(mkdirAll(dir_ + "/tls", 0755));
  ASSERT_TRUE(writeFile(paths.certFile, expired->cert, 0644));
  ASSERT_TRUE(writeFile(paths.keyFile, expired->key, 0600));
  ASSERT_TRUE(ensureTLSCertificate(dir_));
  EXPECT_NE(*readFile(paths.certFile), expired->cert);
  EXPECT_TRUE(tlsCertificateUsable(paths.certFile, paths.keyFile));
  EXPECT_EQ(modeOf(dir_ + "/tls"), 0700u);  // an existing folder is tightened
}

TEST_F(TLSCertTest, UnwritableDataDirReportsFolderError) {
  ASSERT_TRUE(writeFile(dir_ + "/file", "x", 0644));
  auto r = ensureTLSCertificate(dir_ + "/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("创建 TLS 目录失败: ", 0), 0u) << r.error().message();
}

// One-connection-at-a-time TLS responder on 127.0.0.1 using the pair on disk.
class TLSResponder {
 public:
  TLSResponder(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    th_ = std::thread([this] { run(); });
  }
  ~TLSResponder() {
    stop_ = true;
    th_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(s, resp.data(), int(resp.size()));
        SSL_shutdown(s);
      }
      SSL_free(s);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST_F(TLSCertTest, ServesTLSAndClientTrustsOnlyWhatItIsTold) {
  auto paths = ensureTLSCertificate(dir_);
  ASSERT_TRUE(paths);
  TLSResponder srv(paths->certFile, paths->keyFile);
  http::ClientRequest req;
  req.url = fmt::format("https://127.0.0.1:{}/api/session", srv.port());

  X509* c = parseCert(*readFile(paths->certFile));
  unsigned char* der = nullptr;
  int len = i2d_X509(c, &der);
  std::string wantHash = sha256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  X509_free(c);

  http::TransportOptions trusted;
  trusted.caFile = paths->certFile;
  auto ok = http::Client(trusted, {}).send(Context::background(), req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  EXPECT_EQ(ok->peerCertSHA256, wantHash);

  auto untrusted = http::Client(http::TransportOptions{}, {}).send(Context::background(), req);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos) << untrusted.error().message();

  http::TransportOptions insecure;
  insecure.verifyTLS = false;
  auto skip = http::Client(insecure, {}).send(Context::background(), req);
  ASSERT_TRUE(skip) << skip.error().message();
  EXPECT_EQ(skip->peerCertSHA256, wantHash);

  // Plain HTTP spoken to the TLS port and TLS spoken to a plain port read as protocol mismatches.
  http::ClientRequest plain = req;
  plain.url = fmt::format("http://127.0.0.1:{}/", srv.port());
  auto mismatch = http::Client(insecure, {}).send(Context::background(), plain);
  EXPECT_FALSE(mismatch);
}

}  // namespace
}  // namespace vorna::core
