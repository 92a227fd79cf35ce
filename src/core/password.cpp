/*
 * Hashes, checks and stores the admin password for Store. A password file is a JSON object holding
 * a random hex salt and the SHA-256 hex of the salt followed by the password. SetPassword replaces
 * the file atomically, SetPasswordIfAbsent publishes it only when no file exists, and
 * VerifyPassword recomputes the hash from the stored salt. pwMu_ serialises writes, and writes
 * that get past directory creation end by telling pwPresence_ the file may have changed.
 */
#include "core/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::core {

std::string hashPassword(std::string_view salt, std::string_view password) {
  std::string buf;
  buf.reserve(salt.size() + password.size());
  buf.append(salt);
  buf.append(password);
  return sha256Hex(buf);
}

Status ValidatePasswordStrength(std::string_view password) {
  auto weak = [](const char* msg) { return fail(Error(msg, std::string(kErrWeakPassword))); };
  // Lengths are in bytes, not characters, so a multi-byte character counts more than once toward
  // the limits of 8 and 128.
  if (password.size() < 8) return weak("密码长度至少 8 位");
  if (password.size() > 128) return weak("密码长度不能超过 128 位");
  bool letter = false, digit = false;
  size_t i = 0;
  while (i < password.size()) {
    // The loop relies on decodeRune moving i past the character. Only ASCII letters and digits are
    // counted; other characters are allowed but satisfy neither test.
    char32_t r = decodeRune(password, i);
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) letter = true;
    else if (r >= '0' && r <= '9') digit = true;
  }
  if (!letter || !digit) return weak("密码必须同时包含字母和数字");
  return {};
}

std::string encodePasswordFile(const std::string& salt, const std::string& hash) {
  Json j = Json::object();
  j["salt"] = salt;
  j["hash"] = hash;
  return marshalIndent(j);
}

namespace {

// Publishes `data` at `path` only when `path` does not exist: the content is
// written and synced under a private name, then hard-linked into place, which
// fails with EEXIST when another setup got there first.
Status publishExclusive(const std::string& dir, const std::string& path, std::string_view data) {
  auto suffix = randomHex(8);
  if (!suffix) return fail(suffix.error());
  std::string tmp = joinPath(dir, "." + baseName(path) + "." + *suffix + ".setup");
  // O_EXCL together with the random suffix keeps two setups from sharing a temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + tmp));
  ::fchmod(fd, 0600);
  Status st = writeAll(fd, data);
  if (st && ::fsync(fd) != 0) st = fail(sysError("fsync " + tmp));
  if (::close(fd) != 0 && st) st = fail(sysError("close " + tmp));
  // Unlike rename, link refuses to replace an existing target, which makes the publish exclusive.
  if (st && ::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST) st = fail(Error("管理密码已设置", std::string(kErrPasswordAlreadySet), e));
    else st = fail(sysError("link " + tmp + " " + path, e));
  }
  ::unlink(tmp.c_str());
  if (st) {
    // Syncs the directory after a successful link so the new name survives a crash.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return st;
}

}  // namespace

bool Store::HasPassword() const { return pwPresence_.exists(); }

Status Store::writePasswordFile(const std::string& password, bool onlyIfAbsent) {
  // The salt and hash are computed before taking pwMu_, so hashing does not hold the lock.
  auto salt = randomHex(16);
  if (!salt) return fail(salt.error());
  std::string data = encodePasswordFile(*salt, hashPassword(*salt, password));
  std::lock_guard lock(pwMu_);
  // This check under pwMu_ covers writers in this process; publishExclusive still catches another
  // process that got there first.
  if (onlyIfAbsent && HasPassword()) return fail(Error("管理密码已设置", std::string(kErrPasswordAlreadySet), EEXIST));
  if (auto st = mkdirAll(layout_.root(), 0755); !st) return st;
  // Whatever happened, the next check looks at the file as it is now.
  struct Announce {
    const FilePresence& p;
    // Runs on every return below it, whether it succeeds or fails; the returns above leave
    // presence untouched.
    ~Announce() { p.changed(); }
  } announce{pwPresence_};
  if (onlyIfAbsent) return publishExclusive(layout_.root(), layout_.passwordFile(), data);
  AtomicWriteOptions o;
  o.mode = 0600;
  o.createParents = false;
  return opts_.write ? opts_.write(layout_.passwordFile(), data, o) : writeFileAtomic(layout_.passwordFile(), data, o);
}

Status Store::SetPassword(const std::string& password) { return writePasswordFile(password, false); }

Status Store::SetPasswordIfAbsent(const std::string& password) { return writePasswordFile(password, true); }

bool Store::VerifyPassword(const std::string& candidate) const {
  auto raw = readFile(layout_.passwordFile());
  if (!raw) return false;
  auto j = parseJSON(*raw);
  if (!j || !(j->is_object() || j->is_null())) return false;
  std::string salt, hash;
  if (!readString(*j, "salt", salt) || !readString(*j, "hash", hash)) return false;
  auto stored = hexDecode(hash);
  if (!stored) return false;
  auto got = hexDecode(hashPassword(salt, candidate));
  if (!got) return false;
  // Compares the decoded bytes in constant time; any read, parse, field or hex failure above
  // counts as a mismatch.
  return constantTimeEqual(*stored, *got);
}

}  // namespace vorna::core
