// The administrator password: pw.json holds a random salt and the SHA-256 of
// the salt text followed by the password. The Store operations that read and
// write pw.json (HasPassword, SetPassword, SetPasswordIfAbsent,
// VerifyPassword) are declared in store.h and defined in password.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::core {

// Error kind of SetPasswordIfAbsent when pw.json already exists.
inline constexpr std::string_view kErrPasswordAlreadySet = "password already set";
// Error kind of every ValidatePasswordStrength refusal.
inline constexpr std::string_view kErrWeakPassword = "weak password";

// 64 lower-case hex digits: SHA-256 over the bytes of `salt` immediately
// followed by the bytes of `password`. Also used for share passwords.
std::string hashPassword(std::string_view salt, std::string_view password);

// The strength rule, on the length in bytes: 8 to 128 bytes, at least one
// ASCII letter and one ASCII digit. Messages are shown to the user as they are.
Status ValidatePasswordStrength(std::string_view password);

// The content of pw.json for a salt and a password (two-space indent, no
// trailing newline).
std::string encodePasswordFile(const std::string& salt, const std::string& hash);

}  // namespace vorna::core
