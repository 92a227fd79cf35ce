// The data directory's layout. Core's own files are named here and nowhere
// else; a subsystem names its own files (or its folder) once, in its own
// code, and reaches them through file() — so every data file's name is
// spelled in exactly one place.
//
//   config.json       main configuration (Store)
//   pw.json           administrator password (Store)
//   settings.json     desktop settings (Store)
//   instance.json     this instance's identifier (InstanceIdentity)
//   tls/cert.pem      certificate of the HTTPS listener
//   tls/key.pem       its private key
//   vorna-desktop.log default log file, with .1 … .3 backups
//   webview2/         embedded browser profile (unused on Linux)
//
// Plain value; thread-safe to read.
#pragma once

#include <string>
#include <string_view>

namespace vorna::core {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kPasswordFileName = "pw.json";
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kInstanceFileName = "instance.json";
inline constexpr std::string_view kTLSFolderName = "tls";
inline constexpr std::string_view kTLSCertFileName = "cert.pem";
inline constexpr std::string_view kTLSKeyFileName = "key.pem";
inline constexpr std::string_view kDesktopLogName = "vorna-desktop.log";
inline constexpr std::string_view kBrowserProfileFolder = "webview2";

class DataLayout {
 public:
  DataLayout() = default;
  explicit DataLayout(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // root/name ("" when the root is empty, so nothing lands in the working folder).
  std::string file(std::string_view name) const;

  std::string configFile() const { return file(kConfigFileName); }
  std::string passwordFile() const { return file(kPasswordFileName); }
  std::string settingsFile() const { return file(kSettingsFileName); }
  std::string instanceFile() const { return file(kInstanceFileName); }
  std::string tlsFolder() const { return file(kTLSFolderName); }
  std::string tlsCertFile() const;
  std::string tlsKeyFile() const;
  std::string logFile() const { return file(kDesktopLogName); }
  std::string browserProfileFolder() const { return file(kBrowserProfileFolder); }

 private:
  std::string root_;
};

}  // namespace vorna::core
