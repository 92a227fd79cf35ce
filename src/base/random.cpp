/*
 * Wraps OpenSSL for random bytes, hex tokens, SHA-256 digests and a comparison whose time does not
 * depend on where equal-length inputs differ. A failed random source yields an error.
 */
#include "base/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace vorna {

Status randomBytes(void* out, size_t n) {
  // A zero-byte request succeeds without calling OpenSSL.
  if (n == 0) return {};
  if (RAND_bytes(static_cast<unsigned char*>(out), int(n)) != 1) return fail("crypto/rand: random source failed");
  return {};
}

Result<std::string> randomHex(size_t n) {
  std::string raw(n, '\0');
  if (auto st = randomBytes(raw.data(), n); !st) return fail(st.error());
  return hexEncode(raw);
}

namespace {

// Fetched once: the one-shot SHA256() looks the method up on every call,
// which costs more than hashing a short text.
const EVP_MD* sha256Method() {
  // A function-local static is initialised once, thread-safely, and then reused.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  const EVP_MD* md = sha256Method();
  // If the fetch or the digest failed, the one-shot SHA256() gives the same digest.
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // There is no early exit: any differing bit leaves acc non-zero.
  for (size_t i = 0; i < a.size(); i++) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace vorna
