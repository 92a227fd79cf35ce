#include "catalogs/casaos_compiler.h"

#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalogs/casaos_compose_normalizer.h"
#include "catalogs/casaos_ids.h"
#include "vra/builder.h"
#include "vra/manifest.h"
#include "vra/runtime.h"
#include "vra/state.h"

namespace vorna::catalogs::casaos {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compose_compiler {
namespace {

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<std::string> makeBuildFolder(const std::string& buildsDir) {
  std::string tmpl = joinPath(buildsDir, ".casaos-build-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return fail(sysError("mkdir " + tmpl));
  return tmpl;
}

// The extension of the path's last element from its last ".", or "".
std::string iconExtension(std::string_view path) {
  std::string base = baseName(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Copies the cached icon into the build folder; "" when anything fails,
// since a package without an icon is still a good package.
std::string copyIcon(Client& client, const Context& ctx, const Entry& entry, const std::string& folder) {
  auto icon = client.IconFile(ctx, entry);
  if (!icon) return {};
  std::string ext = iconExtension(icon->path);
  if (ext.empty()) return {};
  auto bytes = readFile(icon->path);
  if (!bytes || int64_t(bytes->size()) > kMaxPackageIconBytes) return {};
  std::string name = "icon" + ext;
  if (!writeFile(joinPath(folder, name), *bytes, 0600)) return {};
  return name;
}

}  // namespace
}  // namespace compose_compiler

Error PublicError(std::string message) { return Error(std::move(message), kPublicErrorKind); }
std::string PublicMessage(const Error& e) {
  if (!e.is(kPublicErrorKind)) return {};
  std::string_view text = e.message();
  if (text.starts_with(kPrepareContext) && text.substr(kPrepareContext.size()).starts_with(": "))
    text.remove_prefix(kPrepareContext.size() + 2);
  return std::string(text);
}

std::string CurrentArchitecture() { return vra::hostArchitecture(); }

std::string truncateCodePoints(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == n) return std::string(text.substr(0, i));
    count++;
  }
  return std::string(text);
}

std::string packageVersion(std::string_view composeBytes, const Entry& entry) {
  std::string joined;
  joined.reserve(entry.ID.size() + entry.Version.size() + entry.ContentHash.size() + composeBytes.size() + 3);
  for (std::string_view part : {std::string_view(entry.ID), std::string_view(entry.Version),
                                std::string_view(entry.ContentHash)}) {
    joined += part;
    joined += '\0';
  }
  joined += composeBytes;
  return "1.0.0+" + sha256Hex(joined).substr(0, 16);
}

Result<Compiler> Compiler::New(Client* client, std::string_view dataDir) {
  if (!client) return fail("CasaOS client is required");
  auto abs = absPath(trimSpace(dataDir));
  if (!abs) return fail(abs.error());
  if (auto st = mkdirAll(joinPath(joinPath(*abs, "casaos"), "builds"), 0700); !st) return fail(st.error());
  return Compiler(client, std::move(*abs));
}

Result<CompiledPackage> Compiler::Compile(const Context& ctx, const Entry& entry) const {
  if (!ValidSourceID(entry.ID)) return fail("invalid CasaOS source ID");
  std::string arch = normalizeArch(CurrentArchitecture());
  if (auto verdict = architectureCompatible(entry.Architectures, arch); !verdict.compatible)
    return fail(PublicError(verdict.reason));

  auto bytes = client_->Compose(ctx, entry);
  if (!bytes) return fail(bytes.error());
  auto normalized = NormalizeCompose(*bytes);
  if (!normalized) return fail(PublicError(normalized.error().message()));

  std::string appID = InternalID(entry.ID);
  if (!vra::ValidAppID(appID)) return fail("generated VRA application ID is invalid");
  std::string version = packageVersion(*bytes, entry);
  std::string name =
      truncateCodePoints(firstNonEmpty({normalized->title, entry.Title, entry.ID}), kMaxPackageNameChars);
  std::string description =
      truncateCodePoints(firstNonEmpty({normalized->description, entry.Tagline}), kMaxPackageDescriptionChars);

  std::string casaosDir = joinPath(dataDir_, "casaos");
  auto folder = compose_compiler::makeBuildFolder(joinPath(casaosDir, "builds"));
  if (!folder) return fail(folder.error());
  auto failed = [&](Error e) -> Result<CompiledPackage> {
    compose_compiler::removeTree(*folder);
    return fail(std::move(e));
  };

  vra::Manifest m;
  m.schema = 1;
  m.id = appID;
  m.version = version;
  m.name = name;
  m.description = description;
  m.icon = compose_compiler::copyIcon(*client_, ctx, entry, *folder);
  m.runtime = "docker";
  m.web.listen = "port";
  m.web.openPath = normalized->openPath;
  m.web.healthPath = normalized->openPath;
  m.docker = vra::DockerSpec{"docker-compose.yml"};
  if (auto st = m.Validate(); !st) return failed(st.error().wrap("build CasaOS VRA manifest"));

  if (auto st = writeFile(joinPath(*folder, "manifest.json"), dumpIndent(vra::manifestJSON(m)) + "\n", 0600); !st)
    return failed(st.error());
  if (auto st = writeFile(joinPath(*folder, "docker-compose.yml"), normalized->compose, 0600); !st)
    return failed(st.error());

  std::string output = joinPath(joinPath(casaosDir, "packages"), appID + "-" + version + ".vra");
  auto built = vra::Build(*folder, output, true);
  if (!built) return failed(built.error());  // the builder leaves no partial package

  CompiledPackage p;
  p.Path = built->Output;
  p.AppID = appID;
  p.Version = version;
  p.SourceID = entry.ID;
  p.Name = m.name;
  p.Description = m.description;
  p.MainService = normalized->mainService;
  p.OpenPath = normalized->openPath;
  p.ContainerPort = normalized->containerPort;
  p.Cleanup = [folder = *folder, path = built->Output] {
    compose_compiler::removeTree(folder);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  return p;
}

}  // namespace vorna::catalogs::casaos
