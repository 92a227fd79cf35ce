// The self-signed certificate of the HTTPS listener, kept in <data>/tls/.
//
// tls/ is 0700, cert.pem 0644 (one CERTIFICATE block), key.pem 0600 (one
// PKCS #1 "RSA PRIVATE KEY" block). A stored pair is reused while it is
// usable (readable, matching, first block a certificate, inside its validity);
// otherwise a new pair is made and written in place, certificate first.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vorna::core {

struct TLSCertificatePaths {
  std::string certFile;
  std::string keyFile;
};

struct CertificatePEM {
  std::string cert;
  std::string key;
};

struct CertificateNames {
  std::vector<std::string> dnsNames;
  // 16-byte addresses (IPv4 in its IPv4-mapped form).
  std::vector<std::string> ips;
};

TLSCertificatePaths tlsCertificatePaths(const std::string& dataDir);
Result<TLSCertificatePaths> ensureTLSCertificate(const std::string& dataDir);
bool tlsCertificateUsable(const std::string& certFile, const std::string& keyFile);
bool tlsCertificateUsable(const std::string& certFile, const std::string& keyFile, WallTime now);

// RSA 2048, serial random in [1, 2^128), subject CN "Vorna", valid from
// now - 1 h for 3650 days, CA with path length 0, server authentication,
// names from localCertificateNames().
Result<CertificatePEM> generateSelfSignedCertificate();
Result<CertificatePEM> generateSelfSignedCertificate(WallTime now, const CertificateNames& names);

// "localhost" and the host name; 127.0.0.1, ::1 and the loopback and global
// unicast addresses of the interfaces.
CertificateNames localCertificateNames();
// The same from given facts (tests): host name (empty: unreadable) and the
// raw interface addresses (4 or 16 bytes each; nullopt: not listable).
CertificateNames localCertificateNamesFrom(const std::string& hostName,
                                           const std::optional<std::vector<std::string>>& interfaceAddrs);

// Appends `ip` (4 or 16 bytes) in 16-byte form unless already present;
// other lengths are ignored.
void appendUniqueIP(std::vector<std::string>& list, const std::string& ip);

// Text form of a 16-byte address ("127.0.0.1" for IPv4-mapped, else IPv6).
std::string ipText(const std::string& ip16);

}  // namespace vorna::core
