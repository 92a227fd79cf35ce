/*
 * Builds one VRA package from a normalised Compose file. It makes a fresh build folder, then
 * writes the generated manifest, the Compose file and an optional icon into it, and runs the VRA
 * builder into the packages folder. Every error after the folder exists goes through the failed
 * lambda, which removes the folder first. After a successful build, the returned cleanup is
 * responsible for both the folder and the package.
 */
#include "catalogs/compose_package.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "vra/builder.h"
#include "vra/manifest.h"

namespace vorna::catalogs {

// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compose_package {
namespace {

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<std::string> makeBuildFolder(const std::string& buildsDir, const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX inside the string itself and creates the folder with mode
  // 0700, so the returned template is the folder's real path.
  std::string tmpl = joinPath(buildsDir, prefix + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return fail(sysError("mkdir " + tmpl));
  return tmpl;
}

// The extension of the path's last element from its last ".", or "".
std::string iconExtension(std::string_view path) {
  // The last path element is taken first so dots in parent folders are ignored: "a.b/logo" gives
  // "" and "img/Logo.PNG" gives ".PNG", which is later written as "icon.PNG".
  std::string base = baseName(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Copies the prepared icon into the build folder; "" when anything fails,
// since a package without an icon is still a good package.
std::string copyIcon(const ComposePackageInput& in, const std::string& folder) {
  if (!in.iconPath) return {};
  auto icon = in.iconPath();
  if (!icon) return {};
  std::string ext = iconExtension(*icon);
  if (ext.empty()) return {};
  auto bytes = readFile(*icon);
  // An icon larger than kMaxPackageIconBytes (2 MiB) is dropped like any other icon failure.
  if (!bytes || int64_t(bytes->size()) > kMaxPackageIconBytes) return {};
  std::string name = "icon" + ext;
  if (!writeFile(joinPath(folder, name), *bytes, 0600)) return {};
  return name;
}

}  // namespace
}  // namespace compose_package

// Counts lead bytes only. For "héllo" with n = 2, the count reaches 2 at byte 3 (the first l), so
// the result is the three bytes of "hé". A text with n or fewer code points is returned whole.
std::string truncateCodePoints(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == n) return std::string(text.substr(0, i));
    count++;
  }
  return std::string(text);
}

Result<ComposePackage> buildComposePackage(const ComposePackageInput& in) {
  auto folder = compose_package::makeBuildFolder(joinPath(in.catalogDir, "builds"), in.buildPrefix);
  if (!folder) return fail(folder.error());
  auto failed = [&](Error e) -> Result<ComposePackage> {
    compose_package::removeTree(*folder);
    return fail(std::move(e));
  };

  vra::Manifest m;
  m.schema = 1;
  m.id = in.appID;
  m.version = in.version;
  m.name = truncateCodePoints(in.name, kMaxPackageNameChars);
  m.description = truncateCodePoints(in.description, kMaxPackageDescriptionChars);
  m.icon = compose_package::copyIcon(in, *folder);
  m.runtime = "docker";
  m.web.listen = "port";
  m.web.openPath = in.openPath;
  m.web.healthPath = in.openPath;
  m.docker = vra::DockerSpec{"docker-compose.yml"};
  // Validation runs before anything is written, so a bad manifest leaves only the empty folder,
  // which failed removes.
  if (auto st = m.Validate(); !st) return failed(st.error().wrap(in.manifestContext));

  if (auto st = writeFile(joinPath(*folder, "manifest.json"), dumpIndent(vra::manifestJSON(m)) + "\n", 0600); !st)
    return failed(st.error());
  if (auto st = writeFile(joinPath(*folder, "docker-compose.yml"), in.compose, 0600); !st)
    return failed(st.error());

  std::string packages = joinPath(in.catalogDir, "packages");
  if (in.privatePackage) {
    // Only a private package creates the packages folder, with mode 0700.
    if (auto st = mkdirAll(packages, 0700); !st) return failed(st.error());
  }
  std::string output = joinPath(packages, in.appID + "-" + in.version + ".vra");
  auto built = vra::Build(*folder, output, true);
  if (!built) return failed(built.error());  // the builder leaves no partial package
  // The clean-up holds copies of both paths, so it stays valid after `in` and this frame are gone.
  auto cleanup = [folder = *folder, path = built->Output] {
    compose_package::removeTree(folder);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  // When chmod fails, the clean-up removes the built package as well as the folder.
  if (in.privatePackage && ::chmod(built->Output.c_str(), 0600) != 0) {
    Error e = sysError("chmod " + built->Output);
    cleanup();
    return fail(std::move(e));
  }

  ComposePackage p;
  p.path = built->Output;
  p.name = m.name;
  p.description = m.description;
  p.icon = m.icon;
  p.cleanup = std::move(cleanup);
  return p;
}

}  // namespace vorna::catalogs
