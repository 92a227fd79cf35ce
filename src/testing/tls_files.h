// A throwaway certificate for loopback TLS servers in tests. Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorna::testing {

struct TlsFiles {
  std::string dir, cert, key;
};

// A throwaway self-signed certificate for 127.0.0.1 in a fresh temporary folder.
// With `dnsNames` it also names those hosts (subject alternative names) and
// may sign for itself (CA:TRUE), so a client can trust it as its CA file and
// reach the names through a connect-to mapping.
inline TlsFiles makeSelfSigned(const std::vector<std::string>& dnsNames = {}) {
  TlsFiles f;
  char tmpl[] = "/tmp/vorna-tls-XXXXXX";
  f.dir = mkdtemp(tmpl);
  f.cert = f.dir + "/cert.pem";
  f.key = f.dir + "/key.pem";
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!dnsNames.empty()) {
    X509_set_version(x, 2);  // extensions need a version 3 certificate
    std::string san = "IP:127.0.0.1";
    for (const auto& n : dnsNames) san += ",DNS:" + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, san.c_str()},
                              {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(x, pkey, EVP_sha256());
  FILE* cf = fopen(f.cert.c_str(), "w");
  PEM_write_X509(cf, x);
  fclose(cf);
  FILE* kf = fopen(f.key.c_str(), "w");
  PEM_write_PrivateKey(kf, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(kf);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return f;
}

}  // namespace vorna::testing
