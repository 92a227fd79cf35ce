// Remembered certificates of linked peers. Peers serve self-signed
// certificates, so the first successful link to an HTTPS address records the
// SHA-256 of the peer's certificate (and of its public key) with the peer's
// instance id; a later link whose certificate differs is refused before any
// password is sent. Plain-HTTP peers have nothing to remember.
//
// The file remote-peers.json lives in the data directory with mode 0600.
// Thread-safe: one lock around the in-memory table; disk work outside it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/json_file.h"

namespace vorna::proxy::link {

inline constexpr const char* kPeerPinsFileName = "remote-peers.json";

struct PeerPin {
  std::string address;     // BaseURL, "https://host:port"
  std::string instanceID;  // the peer's instance id when first linked
  std::string certSHA256;  // lower-case hex of the DER certificate's SHA-256
  std::string spkiSHA256;  // base64 of the SHA-256 of its public key (curl's pin form without "sha256//")
  std::string firstSeen;   // RFC 3339
};

class PeerPins {
 public:
  // `path` empty: pins are kept in memory only. The file follows the rules
  // of core::JsonFile (a damaged one is copied aside, an unreadable one never
  // overwritten).
  explicit PeerPins(std::string path, NowFn now = systemNow());
  ~PeerPins();

  std::optional<PeerPin> get(const std::string& address);
  // Records the pin of an address that has none yet (an existing pin is kept).
  Status remember(PeerPin pin);

 private:
  void loadOnce();

  std::string path_;
  NowFn now_;
  std::unique_ptr<core::JsonFile<std::map<std::string, PeerPin>>> file_;
  std::once_flag loaded_;
  std::mutex writeMu_;  // serialises changes (each writes the whole table)
  std::mutex mu_;       // guards pins_
  std::map<std::string, PeerPin> pins_;
};

// The certificate a TLS server at host:port presents (no verification; the
// handshake alone, nothing is sent after it).
struct PeerCertificate {
  std::string certSHA256;
  std::string spkiSHA256;  // base64
};
Result<PeerCertificate> fetchPeerCertificate(const Context& ctx, const std::string& hostPort,
                                             std::chrono::milliseconds timeout);

}  // namespace vorna::proxy::link
