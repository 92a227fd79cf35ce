/*
 * Turns one CasaOS catalogue entry into a built package. Compile checks the source ID and the host
 * architecture before anything is downloaded. It then fetches the Compose bytes through the client
 * and normalises them, and derives the application ID, version, name and description. A
 * ComposePackageInput rooted at <data>/casaos goes to buildComposePackage, whose path and cleanup
 * come back in a CompiledPackage. PublicError and PublicMessage tag failures whose text the user
 * may see, and strip the store's context in front of them.
 */
#include "catalogs/casaos_compiler.h"

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalogs/casaos_compose_normalizer.h"
#include "catalogs/casaos_ids.h"
#include "vra/runtime.h"
#include "vra/state.h"

namespace vorna::catalogs::casaos {

Error PublicError(std::string message) { return Error(std::move(message), kPublicErrorKind); }
std::string PublicMessage(const Error& e) {
  // Only errors of the public kind yield text; any other error gives "", even if its message looks
  // user-facing.
  if (!e.is(kPublicErrorKind)) return {};
  std::string_view text = e.message();
  // The prefix is stripped only when ": " follows it, so "prepare CasaOS application: X" becomes
  // "X" while a message merely starting with the context words stays whole.
  if (text.starts_with(kPrepareContext) && text.substr(kPrepareContext.size()).starts_with(": "))
    text.remove_prefix(kPrepareContext.size() + 2);
  return std::string(text);
}

std::string CurrentArchitecture() { return vra::hostArchitecture(); }

std::string packageVersion(std::string_view composeBytes, const Entry& entry) {
  std::string joined;
  // The extra 3 bytes are the three NUL separators added below.
  joined.reserve(entry.ID.size() + entry.Version.size() + entry.ContentHash.size() + composeBytes.size() + 3);
  // NUL separators keep fields from sliding into each other: ID "ab" with version "c" hashes
  // differently from ID "a" with version "bc".
  for (std::string_view part : {std::string_view(entry.ID), std::string_view(entry.Version),
                                std::string_view(entry.ContentHash)}) {
    joined += part;
    joined += '\0';
  }
  joined += composeBytes;
  // Always 22 characters: six for "1.0.0+" and sixteen hex digits.
  return "1.0.0+" + sha256Hex(joined).substr(0, 16);
}

Result<Compiler> Compiler::New(Client* client, std::string_view dataDir) {
  if (!client) return fail("CasaOS client is required");
  auto abs = absPath(trimSpace(dataDir));
  if (!abs) return fail(abs.error());
  // Only the builds folder is made here, private to the owner; the packages folder is left for the
  // build step.
  if (auto st = mkdirAll(joinPath(joinPath(*abs, "casaos"), "builds"), 0700); !st) return fail(st.error());
  return Compiler(client, std::move(*abs));
}

Result<CompiledPackage> Compiler::Compile(const Context& ctx, const Entry& entry) const {
  if (!ValidSourceID(entry.ID)) return fail("invalid CasaOS source ID");
  // Both checks come before the client is used, so a refused entry causes no download at all.
  std::string arch = normalizeArch(CurrentArchitecture());
  if (auto verdict = architectureCompatible(entry.Architectures, arch); !verdict.compatible)
    return fail(PublicError(verdict.reason));

  auto bytes = client_->Compose(ctx, entry);
  // The client's error is passed on without the public kind, so PublicMessage gives "" for
  // download failures.
  if (!bytes) return fail(bytes.error());
  auto normalized = NormalizeCompose(*bytes);
  // Every normalisation refusal is public, so its reason can reach the user.
  if (!normalized) return fail(PublicError(normalized.error().message()));

  std::string appID = InternalID(entry.ID);
  if (!vra::ValidAppID(appID)) return fail("generated VRA application ID is invalid");
  // The version hashes the raw downloaded bytes, not the normalised Compose, so any byte change
  // upstream gives a new version.
  std::string version = packageVersion(*bytes, entry);
  std::string name =
      truncateCodePoints(firstNonEmpty({normalized->title, entry.Title, entry.ID}), kMaxPackageNameChars);
  std::string description =
      truncateCodePoints(firstNonEmpty({normalized->description, entry.Tagline}), kMaxPackageDescriptionChars);

  ComposePackageInput in;
  in.catalogDir = joinPath(dataDir_, "casaos");
  in.buildPrefix = ".casaos-build-";
  in.manifestContext = "build CasaOS VRA manifest";
  in.appID = appID;
  in.version = version;
  in.name = name;
  in.description = description;
  in.openPath = normalized->openPath;
  in.compose = normalized->compose;
  // An icon that cannot be fetched or is refused leaves the package without an icon rather than
  // failing the compile.
  in.iconPath = clientIconPath(*client_, ctx, entry);
  auto built = buildComposePackage(in);
  if (!built) return fail(built.error());

  CompiledPackage p;
  p.Path = built->path;
  p.AppID = appID;
  p.Version = version;
  p.SourceID = entry.ID;
  p.Name = built->name;
  p.Description = built->description;
  p.MainService = normalized->mainService;
  p.OpenPath = normalized->openPath;
  p.ContainerPort = normalized->containerPort;
  // Ownership of the build folder and package passes to the caller through this function.
  p.Cleanup = std::move(built->cleanup);
  return p;
}

}  // namespace vorna::catalogs::casaos
