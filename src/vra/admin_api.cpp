/*
 * Serves the VRA application admin API under /vra-apps. handleVRAAdminAPI matches method and path,
 * then hands off to a per-request VRAAdminRoutes that calls the Manager and writes JSON answers.
 * Packages for inspect, install and upgrade are streamed from a multipart body into a new 0600
 * file in the manager's uploads folder, together with an optional "config" part of wizard values;
 * VRAUpload::cleanup unlinks that file. Small JSON bodies must declare a JSON content type and
 * hold one object. writeVRAAPIError maps Manager error kinds to HTTP statuses. Uninstall also
 * clears the link stores registered in UninstallHooks and the desktop icon.
 */
#include "vra/admin_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/host.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "desktop/store.h"
#include "http/fs.h"
#include "http/multipart.h"
#include "vra/manager.h"

namespace vorna::vra {
namespace {

constexpr std::string_view kVRAAppsPrefix = "/vra-apps";

// ---- uploads ----

Result<std::pair<int, std::string>> createVRAUploadFile(const std::string& dir) {
  // Up to 100 random names are tried; O_EXCL makes the open fail on an existing name, so no
  // existing file is ever reused, and only EEXIST leads to another try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = 0;
    if (auto st = randomBytes(&n, sizeof n); !st) return fail(st.error());
    std::string path = joinPath(dir, fmt::format(".vra-upload-{}.tmp", n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return fail(sysError("open " + path));
  }
  return fail("open upload file: too many name collisions");
}

// The multipart reader reports the cap's failure as its own; the text the
// caller sees is the body reader's.
Error uploadReadError(const Error& e) {
  // The kind is rewritten so that receive() recognizes the oversize and closes the connection.
  if (e.is(http::kMultipartTooLarge) && contains(e.message(), "request body too large"))
    return Error("http: request body too large", http::kRequestBodyTooLargeKind);
  return e;
}

Result<std::optional<SubmittedConfig>> readVRAConfigPart(http::MultipartPart& part) {
  bool truncated = false;
  // truncated means the part held more than kMaxVRAConfigBytes.
  auto raw = part.readAll(kMaxVRAConfigBytes, &truncated);
  if (!raw) return fail(uploadReadError(raw.error()));
  if (truncated) return fail("wizard values are too large");
  std::string text = trimSpace(*raw);
  // A blank or null block yields no values, so the caller does not count it as a submitted block.
  if (text.empty()) return std::optional<SubmittedConfig>{};
  auto j = parseJSON(text);
  if (!j) return fail("invalid wizard values: " + j.error().message());
  if (j->is_null()) return std::optional<SubmittedConfig>{};
  if (!j->is_object())
    return fail("invalid wizard values: json: cannot unmarshal " + jsonTypeName(*j) + " into an object");
  SubmittedConfig values;
  for (auto it = j->begin(); it != j->end(); ++it) values[it.key()] = it.value();
  return std::optional<SubmittedConfig>{std::move(values)};
}

// The boundary of a multipart/form-data (or multipart/mixed) content type.
std::optional<std::string> uploadBoundary(const http::Request& r) {
  std::string type;
  auto params = http::headerParams(r.header.get("Content-Type"), &type);
  if (!params) return std::nullopt;
  type = toLower(trimSpace(type));
  if (type != "multipart/form-data" && type != "multipart/mixed") return std::nullopt;
  auto b = params->find("boundary");
  // The boundary must be non-empty and at most 70 characters, the multipart limit.
  if (b == params->end() || b->second.empty() || b->second.size() > 70) return std::nullopt;
  return b->second;
}

// ---- JSON bodies ----

// Reads a small optional JSON body: none or blanks is an empty object; a
// body is sent as JSON (a browser cannot send that cross-site unasked),
// holds one object (or null) and nothing after it.
Result<Json> decodeOptionalJSON(http::Request& r, size_t limit) {
  auto body = r.readAll(limit);
  if (!body) return fail("invalid JSON request: " + body.error().message());
  std::string text = trimSpace(*body);
  if (text.empty()) return Json::object();
  // The content type is checked only once the body is non-blank, so an empty body with any type is
  // accepted as {}.
  if (!core::hasJSONContentType(r))
    return fail(Error("request body must be sent as application/json", std::string(core::kErrBodyNotJSON)));
  auto whole = parseJSON(text);
  if (!whole) {
    // If a leading value parses but the whole text does not, the text is taken to hold trailing
    // data; e.g. "{}{}" gives the trailing-data message.
    if (parseFirstJSON(text)) return fail("request contains trailing JSON data");
    return fail("invalid JSON request: " + whole.error().message());
  }
  if (whole->is_null()) return Json::object();
  if (!whole->is_object())
    return fail("invalid JSON request: json: cannot unmarshal " + jsonTypeName(*whole) + " into an object");
  return std::move(*whole);
}

void replyDecodeError(http::ResponseWriter& w, const Error& e) {
  // A body of the wrong content type answers 415; every other decode error answers 400 with its
  // message.
  if (e.is(core::kErrBodyNotJSON)) return core::jsonError(w, "请求内容必须是 JSON", 415);
  core::jsonError(w, e.message(), 400);
}

struct ConfigRequest {
  SubmittedConfig fields;
  bool restart = false;
};

Result<ConfigRequest> decodeVRAConfigRequest(http::Request& r) {
  auto j = decodeOptionalJSON(r, kMaxVRAConfigBytes);
  if (!j) return fail(j.error());
  ConfigRequest out;
  if (auto st = readBool(*j, "restart", out.restart); !st) return fail("invalid JSON request: " + st.error().message());
  // An absent or null "fields" leaves the field map empty.
  if (const Json* f = findMember(*j, "fields"); f && !f->is_null()) {
    if (!f->is_object())
      return fail("invalid JSON request: json: cannot unmarshal " + jsonTypeName(*f) + " into field fields");
    for (auto it = f->begin(); it != f->end(); ++it) out.fields[it.key()] = it.value();
  }
  return out;
}

// ---- answers ----

bool parseStartFlag(std::string_view v, bool& out) {
  static const std::pair<std::string_view, bool> spellings[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
  // An empty flag means false; any spelling outside the table is rejected.
  if (v.empty()) {
    out = false;
    return true;
  }
  for (auto [s, b] : spellings)
    if (v == s) {
      out = b;
      return true;
    }
  return false;
}

Json statesJSON(std::vector<State> list) {
  // The sort is case-insensitive by name, with the ID breaking ties; the list is taken by value,
  // so the caller's order is untouched.
  std::sort(list.begin(), list.end(), [](const State& a, const State& b) {
    std::string la = toLower(a.Name), lb = toLower(b.Name);
    return la != lb ? la < lb : a.ID < b.ID;
  });
  Json out = Json::array();
  for (const auto& s : list) out.push_back(stateJSON(s));
  return out;
}

// The chosen form's steps with every password's initial value masked.
std::vector<WizardStep> maskedSteps(std::vector<WizardStep> steps) {
  for (auto& step : steps)
    for (auto& item : step.items)
      if (item.type == "password" && item.initValue) item.initValue = Json(kMaskedValue);
  return steps;
}

Json packageInfoJSON(const VerifiedPackage& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["version"] = v.Version;
  j["name"] = v.Name;
  j["runtime"] = v.Runtime;
  j["listen"] = v.Listen;
  if (!v.OpenMode.empty()) j["openMode"] = v.OpenMode;
  if (!v.Architectures.empty()) j["architectures"] = v.Architectures;
  j["fileCount"] = v.FileCount;
  // The install form is preferred over the config form; requiresConfig is true when any required
  // field lacks a default.
  const std::optional<WizardForm>& form = v.InstallForm ? v.InstallForm : v.ConfigForm;
  std::vector<std::string> missing;
  if (form) missing = RequiredWithoutDefault(form->Steps);
  j["requiresConfig"] = !missing.empty();
  if (form) {
    Json wz = Json::object();
    wz["install"] = v.InstallForm.has_value();
    wz["config"] = v.HasConfigForm;
    // Steps are sent with password initial values masked, so stored secrets never reach the
    // answer.
    wz["steps"] = wizardFormJSON(WizardForm{maskedSteps(form->Steps)})["steps"];
    wz["missingFields"] = missing;
    if (!v.PortField.empty()) wz["portField"] = v.PortField;
    if (!v.Bindings.empty()) {
      Json b = Json::object();
      for (const auto& [k, label] : v.Bindings) b[k] = label;
      wz["bindings"] = std::move(b);
    }
    j["wizard"] = std::move(wz);
  }
  return j;
}

bool isSVGPath(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  // Only the last path component is examined, and the extension is compared case-insensitively:
  // "a/icon.SVG" matches, "icons.svg/app" does not.
  return dot != std::string_view::npos && equalFold(last.substr(dot), ".svg");
}

void setVRAIconResponseHeaders(http::ResponseWriter& w, const std::string& path) {
  http::Header& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
  if (isSVGPath(path)) {
    h.set("Content-Type", "image/svg+xml");
    // SVG icons get a sandboxing policy that allows nothing but inline styles and data: images.
    h.set("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  }
}

bool isRegularFilePath(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not a regular file and the icon
  // answers 404.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the routes ----

class VRAAdminRoutes {
 public:
  // Holds references only and lives for one request; the deps, writer and request must outlive it.
  VRAAdminRoutes(const VRAAdminDeps& d, http::ResponseWriter& w, http::Request& r) : d_(d), m_(*d.manager), w_(w), r_(r) {}

  void inspect() {
    auto up = receive();
    if (!up) return;
    auto v = VerifyFile(up->path);
    if (!v) return core::jsonError(w_, "invalid VRA package: " + v.error().message(), 400);
    core::jsonOK(w_, packageInfoJSON(*v));
  }

  void install() {
    auto up = receive();
    if (!up) return;
    bool start = false;
    if (!parseStartFlag(trimSpace(r_.query("start")), start))
      return core::jsonError(w_, "start must be true or false", 400);
    std::string installedID;
    auto s = m_.Install(r_.ctx, up->path, start, up->values.value_or(SubmittedConfig{}), &installedID);
    if (s) return core::jsonOK(w_, stateJSON(*s));
    // An empty installedID means the install itself failed; otherwise the app exists and only its
    // start failed.
    if (installedID.empty()) return writeVRAAPIError(w_, s.error());
    // Installed; only the start failed: the state tells how.
    log::printf("VRA application {} installed but failed to start: {}", installedID, s.error().message());
    auto now = m_.Get(installedID);
    if (!now) return writeVRAAPIError(w_, now.error());
    core::jsonOK(w_, stateJSON(*now));
  }

  void upgrade() {
    auto up = receive();
    if (!up) return;
    auto res = m_.UpgradeWithOptions(r_.ctx, up->path, up->values.value_or(SubmittedConfig{}));
    if (!res) return writeVRAAPIError(w_, res.error());
    core::jsonOK(w_, upgradeResultJSON(*res));
  }

  void read(const std::string& id) { answerState(m_.Get(id)); }
  void start(const std::string& id) { answerState(m_.Start(r_.ctx, id)); }
  void stop(const std::string& id) { answerState(m_.Stop(r_.ctx, id, true)); }
  void restart(const std::string& id) { answerState(m_.Restart(r_.ctx, id)); }

  void ensureRunning(const std::string& id) {
    auto s = m_.StartOnDemand(r_.ctx, id);
    if (s) return core::jsonOK(w_, Json{{"state", stateJSON(*s)}, {"manualStopped", false}});
    // A stop by the user is not an error here; the current state is answered with manualStopped
    // true.
    if (!s.error().is(kErrStoppedByUser)) return writeVRAAPIError(w_, s.error());
    auto now = m_.Get(id);
    if (!now) return writeVRAAPIError(w_, now.error());
    core::jsonOK(w_, Json{{"state", stateJSON(*now)}, {"manualStopped", true}});
  }

  void uninstall(const std::string& rawID) {
    auto body = decodeOptionalJSON(r_, kMaxVRAOptionalBodyBytes);
    if (!body) return replyDecodeError(w_, body.error());
    bool removeData = false;
    if (auto st = readBool(*body, "removeData", removeData); !st)
      return core::jsonError(w_, "invalid JSON request: " + st.error().message(), 400);
    if (auto st = m_.Uninstall(r_.ctx, rawID, removeData); !st) return writeVRAAPIError(w_, st.error());
    // Uninstall gets the raw ID, while the link stores and the desktop key use the trimmed one.
    std::string id = trimSpace(rawID);
    if (d_.hooks) {
      for (const auto& [label, store] : d_.hooks->linkStores()) {
        // Null stores are skipped, and failures are only logged, so the answer is still
        // removed:true.
        if (!store) continue;
        if (auto removed = store->DeleteByAppID(id); !removed)
          log::printf("remove {} link for uninstalled VRA application {}: {}", label, id, removed.error().message());
      }
    }
    if (d_.desktop) {
      auto removed = d_.desktop->removeItem("custom-icon:vra:" + id);
      // removeItem yields an error, or whether an icon was present and removed; absence is not
      // logged.
      if (!removed)
        log::printf("remove desktop icon for uninstalled VRA application {}: {}", id, removed.error().message());
      else if (*removed)
        log::printf("desktop icon of uninstalled VRA application {} removed", id);
    }
    core::jsonOK(w_, Json{{"removed", true}});
  }

  void icon(const std::string& id) {
    auto path = m_.IconPath(id);
    if (!path) {
      // An unknown app answers a plain 404 rather than a JSON error.
      if (path.error().notFound()) return core::plainNotFound(w_);
      return writeVRAAPIError(w_, path.error());
    }
    if (!isRegularFilePath(*path)) return core::plainNotFound(w_);
    setVRAIconResponseHeaders(w_, *path);
    http::serveFile(w_, r_, *path);
  }

  void wizard(const std::string& id) {
    auto v = m_.WizardView(id, r_.query("view"));
    if (!v) return writeVRAAPIError(w_, v.error());
    core::jsonOK(w_, wizardViewJSON(*v));
  }

  void config(const std::string& id) {
    auto req = decodeVRAConfigRequest(r_);
    if (!req) return replyDecodeError(w_, req.error());
    auto s = m_.SaveConfig(r_.ctx, id, req->fields, req->restart);
    if (!s) return writeVRAAPIError(w_, s.error());
    // restartRequired reports PendingConfig, the state of a save made without a restart.
    core::jsonOK(w_, Json{{"id", s->ID}, {"saved", true}, {"restartRequired", s->PendingConfig}, {"state", stateJSON(*s)}});
  }

 private:
  // The upload, or nothing after its 400 answer.
  std::optional<VRAUpload> receive() {
    // Uploads go to an "uploads" folder under the manager's root.
    auto up = receiveVRAUpload(r_, joinPath(m_.Root(), "uploads"));
    if (!up) {
      // The rest of an oversized body is not worth reading.
      if (up.error().is(http::kRequestBodyTooLargeKind)) w_.header().set("Connection", "close");
      core::jsonError(w_, up.error().message(), 400);
      return std::nullopt;
    }
    return std::move(*up);
  }

  void answerState(const Result<State>& s) {
    if (!s) return writeVRAAPIError(w_, s.error());
    core::jsonOK(w_, stateJSON(*s));
  }

  const VRAAdminDeps& d_;
  Manager& m_;
  http::ResponseWriter& w_;
  http::Request& r_;
};

}  // namespace

void UninstallHooks::addLinkStore(std::string label, std::shared_ptr<InstallLinkStore> store) {
  // mu_ guards stores_; linkStores returns a copy, so callers iterate without holding the lock.
  std::lock_guard l(mu_);
  stores_.emplace_back(std::move(label), std::move(store));
}

std::vector<std::pair<std::string, std::shared_ptr<InstallLinkStore>>> UninstallHooks::linkStores() const {
  std::lock_guard l(mu_);
  return stores_;
}

VRAUpload& VRAUpload::operator=(VRAUpload&& o) noexcept {
  if (this != &o) {
    // The file this object owns is deleted first; clearing the source's path leaves only one owner
    // to unlink the new one.
    cleanup();
    path = std::move(o.path);
    values = std::move(o.values);
    o.path.clear();
  }
  return *this;
}

void VRAUpload::cleanup() {
  // Errors from unlink are ignored; clearing the path makes a second call do nothing.
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

Result<VRAUpload> receiveVRAUpload(http::Request& r, const std::string& uploadDir, int64_t maxBytes) {
  // A declared length over the cap is rejected before any folder or file is made.
  if (r.contentLength > maxBytes)
    return fail(Error("http: request body too large", http::kRequestBodyTooLargeKind));
  auto boundary = uploadBoundary(r);
  if (!boundary) return fail("request must be multipart/form-data");
  if (auto st = mkdirAll(uploadDir, 0700); !st) return fail(st.error());
  auto created = createVRAUploadFile(uploadDir);
  if (!created) return fail(created.error());
  VRAUpload up;
  up.path = created->second;
  int fd = created->first;
  auto failed = [&](Error e) -> Result<VRAUpload> {
    if (fd >= 0) ::close(fd);
    // The stream is closed only if it is still open; fd is set to -1 before the final close.
    return fail(std::move(e));  // `up` deletes the file
  };

  std::shared_ptr<http::RequestBody> body = r.body();
  if (!body) body = std::make_shared<http::StringRequestBody>("");
  http::MultipartLimits limits;
  // The reader's own limit is lifted; the capped body enforces maxBytes over the whole request.
  limits.maxBodyBytes = SIZE_MAX;  // the cap below says when
  http::MultipartReader reader(core::cappedRequestBody(std::move(body), size_t(maxBytes)), *boundary, limits);
  bool havePackage = false, haveValues = false;
  std::string buf(256 << 10, '\0');
  for (;;) {
    auto part = reader.next();
    if (!part) return failed(uploadReadError(part.error()));
    if (!*part) break;
    http::MultipartPart& p = **part;
    // A part is a file when it names one (an empty name counts as none).
    bool isFile = !p.fileName().empty();
    // A second non-empty "config" block is rejected; blank or null blocks do not count toward the
    // limit of one.
    if (p.formName() == "config" && !isFile) {
      if (haveValues) return failed(Error("only one wizard value block can be uploaded at a time"));
      auto values = readVRAConfigPart(p);
      if (!values) return failed(values.error());
      if (*values) {
        haveValues = true;
        up.values = std::move(*values);
      }
      continue;
    }
    // Any other part is skipped: non-file parts not named "config", and files under names other
    // than "package" or "file".
    if (!isFile || (p.formName() != "package" && p.formName() != "file")) continue;
    if (havePackage) return failed(Error("only one VRA package can be uploaded at a time"));
    havePackage = true;
    int64_t copied = 0;
    for (;;) {
      auto n = p.read(buf.data(), buf.size());
      if (!n) return failed(uploadReadError(n.error()));
      if (*n == 0) break;
      copied += int64_t(*n);
      // The package bytes themselves are also held to maxBytes.
      if (copied > maxBytes) return failed(Error("VRA package is too large"));
      if (auto st = writeAll(fd, std::string_view(buf.data(), *n)); !st) return failed(st.error());
    }
  }
  if (!havePackage) return failed(Error("VRA package is required"));
  // The data is synced before close, so the package is on disk before the Manager reads it.
  if (::fsync(fd) != 0) return failed(sysError("sync " + up.path));
  int closing = fd;
  // fd is cleared before closing, so a failing close is not followed by a second close in failed.
  fd = -1;
  if (::close(closing) != 0) return failed(sysError("close " + up.path));
  return up;
}

void writeVRAAPIError(http::ResponseWriter& w, const Error& e) {
  // A duplicate ID answers 409 with a message that asks the user to delete the existing app first.
  if (e.is(kErrAppIDExists)) return core::jsonError(w, "应用标识已经重复存在，请先删除原来的应用再安装", 409);
  static const std::pair<const char*, int> statuses[] = {
      {kErrNotInstalled, 404},
      {kErrManagerClosed, 503},
      {kErrIncompatibleArchitecture, 422},
      {kErrMissingRequiredConfiguration, 422},
      {kErrInvalidConfigurationValue, 400},
  };
  for (auto [kind, status] : statuses)
    if (e.is(kind)) return core::jsonError(w, e.message(), status);
  // Kinds outside the table answer 500.
  core::jsonError(w, e.message(), 500);
}

void handleVRAAdminAPI(const VRAAdminDeps& deps, http::ResponseWriter& w, http::Request& r, std::string_view path) {
  if (!deps.manager) return core::jsonError(w, "VRA application manager is unavailable", 503);
  // min keeps substr in range when the path is shorter than the prefix.
  std::string_view rest = path.substr(std::min(path.size(), kVRAAppsPrefix.size()));
  VRAAdminRoutes routes(deps, w, r);
  const std::string& method = r.method;
  if (rest.empty() && method == "GET") return core::jsonOK(w, statesJSON(deps.manager->List()));
  if (method == "POST") {
    if (rest == "/inspect") return routes.inspect();
    if (rest == "/install") return routes.install();
    if (rest == "/upgrade") return routes.upgrade();
  }
  if (!hasPrefix(rest, "/")) return core::plainNotFound(w);
  std::string_view trimmed = rest;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::vector<std::string> segs = split(trimmed, "/");
  // A path of only slashes, or one with an empty first segment, answers 400.
  if (segs.empty() || segs[0].empty()) return core::jsonError(w, "application ID is required", 400);
  const std::string& id = segs[0];
  if (segs.size() == 1 && method == "GET") return routes.read(id);
  // Paths with three or more segments, unknown actions and wrong methods all fall through to 405.
  if (segs.size() == 2) {
    const std::string& action = segs[1];
    if (method == "POST") {
      if (action == "start") return routes.start(id);
      if (action == "ensure-running") return routes.ensureRunning(id);
      if (action == "stop") return routes.stop(id);
      if (action == "restart") return routes.restart(id);
      if (action == "uninstall") return routes.uninstall(id);
    } else if (method == "GET") {
      if (action == "icon") return routes.icon(id);
      if (action == "wizard") return routes.wizard(id);
    } else if (method == "PUT" && action == "config") {
      return routes.config(id);
    }
  }
  core::jsonError(w, "method not allowed", 405);
}

void addVRAAdminAPI(core::Host& host, VRAAdminDeps deps) {
  // The deps are moved once into a shared const copy that every request served by this family
  // reads.
  auto shared = std::make_shared<const VRAAdminDeps>(std::move(deps));
  host.api().family(std::string(kVRAAppsPrefix), [shared](http::ResponseWriter& w, http::Request& r,
                                                          const core::APICall& call) {
    handleVRAAdminAPI(*shared, w, r, call.path);
  });
}

}  // namespace vorna::vra
