#include "core/tls_cert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/net_address.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/data_layout.h"

namespace vorna::core {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using EncPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string bioString(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(len > 0 ? len : 0));
}

const unsigned char kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 16-byte form (IPv4 as IPv4-mapped IPv6).
std::string to16(const std::string& ip) {
  if (ip.size() != 4) return ip;
  std::string out(16, '\0');
  std::memcpy(out.data(), kV4Prefix, 12);
  std::memcpy(out.data() + 12, ip.data(), 4);
  return out;
}

// Loopback, or a global unicast address (Go's rules: not unspecified,
// multicast, link-local or the IPv4 broadcast address).
bool certificateAddress(const IPAddress& ip) {
  if (ip.isLoopback()) return true;
  return !ip.isUnspecified() && !ip.isMulticast() && !ip.isLinkLocal() && !ip.isBroadcast();
}

std::string rawIP(const char* text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text, buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return fail(opensslError(fmt::format("certificate extension {}", OBJ_nid2sn(nid))));
  if (X509_add_ext(cert, ext.get(), -1) != 1) return fail(opensslError("add certificate extension"));
  return {};
}

}  // namespace

std::string ipText(const std::string& ip16) {
  if (ip16.size() != 16) return {};
  auto ip = IPAddress::fromBytes(ip16);
  return ip ? ip->toString() : std::string();
}

void appendUniqueIP(std::vector<std::string>& list, const std::string& ip) {
  if (ip.size() != 4 && ip.size() != 16) return;
  std::string v = to16(ip);
  if (std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(v);
}

CertificateNames localCertificateNamesFrom(const std::string& hostName,
                                           const std::optional<std::vector<std::string>>& interfaceAddrs) {
  CertificateNames n;
  n.dnsNames.push_back("localhost");
  std::string host = trimSpace(hostName);
  if (!host.empty() && !equalFold(host, "localhost")) n.dnsNames.push_back(host);
  n.ips.push_back(to16(rawIP("127.0.0.1")));
  n.ips.push_back(rawIP("::1"));
  if (interfaceAddrs) {
    for (const auto& raw : *interfaceAddrs) {
      auto ip = IPAddress::fromBytes(raw);
      if (!ip || !certificateAddress(*ip)) continue;
      appendUniqueIP(n.ips, raw);
    }
  }
  return n;
}

CertificateNames localCertificateNames() {
  std::string host;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  std::optional<std::vector<std::string>> addrs;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    addrs.emplace();
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        addrs->emplace_back(reinterpret_cast<const char*>(&sa->sin_addr), 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        addrs->emplace_back(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
      }
    }
    ::freeifaddrs(list);
  }
  return localCertificateNamesFrom(host, addrs);
}

Result<CertificatePEM> generateSelfSignedCertificate() {
  return generateSelfSignedCertificate(std::chrono::system_clock::now(), localCertificateNames());
}

Result<CertificatePEM> generateSelfSignedCertificate(WallTime now, const CertificateNames& names) {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return fail(opensslError("generate RSA key"));

  X509Ptr cert(X509_new());
  if (!cert) return fail(opensslError("new certificate"));
  X509_set_version(cert.get(), 2);

  unsigned char serialBytes[16];
  if (auto st = randomBytes(serialBytes, sizeof serialBytes); !st) return fail(st.error());
  BNPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial) return fail(opensslError("serial number"));
  if (BN_is_zero(serial.get())) BN_one(serial.get());
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return fail(opensslError("serial number"));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vorna"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);

  time_t t = std::chrono::system_clock::to_time_t(now);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), t - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), t + time_t(3650) * 24 * 3600))
    return fail(opensslError("certificate validity"));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(opensslError("certificate key"));

  std::vector<std::string> alt;
  for (const auto& d : names.dnsNames) alt.push_back("DNS:" + d);
  for (const auto& ip : names.ips) {
    std::string text = ipText(ip);
    if (!text.empty()) alt.push_back("IP:" + text);
  }
  if (auto st = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"); !st)
    return fail(st.error());
  if (auto st = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !st) return fail(st.error());
  if (auto st = addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"); !st)
    return fail(st.error());
  if (auto st = addExtension(cert.get(), NID_subject_key_identifier, "hash"); !st) return fail(st.error());
  if (!alt.empty()) {
    if (auto st = addExtension(cert.get(), NID_subject_alt_name, join(alt, ",")); !st) return fail(st.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(opensslError("sign certificate"));

  CertificatePEM out;
  BIOPtr cb(BIO_new(BIO_s_mem()));
  if (!cb || PEM_write_bio_X509(cb.get(), cert.get()) != 1) return fail(opensslError("encode certificate"));
  out.cert = bioString(cb.get());

  // PKCS #1 ("RSA PRIVATE KEY") is the "type-specific" structure of an RSA key.
  EncPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
  BIOPtr kb(BIO_new(BIO_s_mem()));
  if (!enc || !kb || OSSL_ENCODER_to_bio(enc.get(), kb.get()) != 1) return fail(opensslError("encode private key"));
  out.key = bioString(kb.get());
  return out;
}

TLSCertificatePaths tlsCertificatePaths(const std::string& dataDir) {
  DataLayout data(dataDir);
  return {data.tlsCertFile(), data.tlsKeyFile()};
}

bool tlsCertificateUsable(const std::string& certFile, const std::string& keyFile) {
  return tlsCertificateUsable(certFile, keyFile, std::chrono::system_clock::now());
}

bool tlsCertificateUsable(const std::string& certFile, const std::string& keyFile, WallTime now) {
  auto certPEM = readFile(certFile);
  auto keyPEM = readFile(keyFile);
  if (!certPEM || !keyPEM) return false;

  // The first PEM block must be a certificate.
  BIOPtr cb(BIO_new_mem_buf(certPEM->data(), int(certPEM->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!cb || PEM_read_bio(cb.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
  const unsigned char* p = data;
  X509Ptr cert(isCert ? d2i_X509(nullptr, &p, len) : nullptr);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    ERR_clear_error();
    return false;
  }

  BIOPtr kb(BIO_new_mem_buf(keyPEM->data(), int(keyPEM->size())));
  PKeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return false;
  }

  time_t t = std::chrono::system_clock::to_time_t(now);
  // Usable when notBefore <= now < notAfter.
  if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), t) > 0) return false;
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), t) <= 0) return false;
  return true;
}

Result<TLSCertificatePaths> ensureTLSCertificate(const std::string& dataDir) {
  auto paths = tlsCertificatePaths(dataDir);
  if (tlsCertificateUsable(paths.certFile, paths.keyFile)) return paths;

  std::string dir = dirName(paths.certFile);
  if (auto st = mkdirAll(dir, 0700); !st) return fail(st.error().wrap("创建 TLS 目录失败"));
  (void)::chmod(dir.c_str(), 0700);

  auto pem = generateSelfSignedCertificate();
  if (!pem) return fail(pem.error().wrap("生成自签名证书失败"));
  if (auto st = writeFile(paths.certFile, pem->cert, 0644); !st) return fail(st.error().wrap("写入 TLS 证书失败"));
  if (auto st = writeFile(paths.keyFile, pem->key, 0600); !st) return fail(st.error().wrap("写入 TLS 私钥失败"));
  (void)::chmod(paths.keyFile.c_str(), 0600);
  return paths;
}

}  // namespace vorna::core
