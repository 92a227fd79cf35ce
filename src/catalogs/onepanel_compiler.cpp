#include "catalogs/onepanel_compiler.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalogs/compose_package.h"
#include "catalogs/onepanel_compose_normalizer.h"
#include "catalogs/onepanel_ids.h"
#include "vra/state.h"

namespace vorna::catalogs::onepanel {

// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace onepanel_compiler {
namespace {

// Stands in for every credential when the package version is computed, so
// that the version names the catalogue's content and not the random values
// drawn for one compilation. Same length and alphabet as a real credential.
constexpr std::string_view kCredentialStandIn = "vorna-credential-00000";

// Keeps the message and errno but makes the error public.
Error publicFrom(const Error& cause) { return Error(cause.message(), kPublicErrorKind, cause.sysErrno()); }

}  // namespace
}  // namespace onepanel_compiler

Error publicError(std::string message) { return Error(std::move(message), kPublicErrorKind); }

// Non-public errors yield an empty string. "prepare 1Panel application: X" yields "X".
std::string PublicMessage(const Error& e) {
  if (!e.is(kPublicErrorKind)) return {};
  std::string_view text = e.message();
  constexpr std::string_view kPrepare = "prepare 1Panel application: ";
  if (text.starts_with(kPrepare)) text.remove_prefix(kPrepare.size());
  return std::string(text);
}

// An id that already parses as a source id is kept as it is; otherwise the prefix is added and the
// result must validate.
Result<std::string> sourceIDForEntry(std::string_view id) {
  std::string trimmed = trimSpace(id);
  if (ParseSourceID(trimmed).ok) return trimmed;
  std::string sourceID = std::string(kSourceIDPrefix) + trimmed;
  if (!ValidSourceID(sourceID)) return fail("invalid 1Panel application ID");
  return sourceID;
}

// The NUL separators keep fields from running into each other. The extra 24 bytes cover three
// separators and up to 21 characters of LastModified. The first 16 hex digits, 64 bits of the
// hash, become the build suffix.
std::string packageVersion(std::string_view sourceID, std::string_view compose, const Version& version) {
  std::string joined;
  joined.reserve(sourceID.size() + version.Name.size() + compose.size() + 24);
  joined += sourceID;
  joined += '\0';
  joined += version.Name;
  joined += '\0';
  joined += std::to_string(version.LastModified);
  joined += '\0';
  joined += compose;
  return "1.0.0+" + sha256Hex(joined).substr(0, 16);
}

// One input per form field, in the version's order.
std::vector<FormFieldInput> formInputsOf(const Version& version) {
  std::vector<FormFieldInput> out;
  out.reserve(version.FormFields().size());
  for (const FormField& f : version.FormFields())
    out.push_back(FormFieldInput{f.Default, f.EnvKey, f.Type, f.Required, f.Random});
  return out;
}

Result<Compiler> Compiler::NewCompiler(Client* client, std::string_view dataDir) {
  if (!client) return fail("1Panel client is required");
  auto abs = absPath(trimSpace(dataDir));
  if (!abs) return fail(abs.error());
  // Creates onepanel/builds with mode 0700 up front, so a bad data folder fails here rather than
  // mid-compile.
  if (auto st = mkdirAll(joinPath(joinPath(*abs, "onepanel"), "builds"), 0700); !st) return fail(st.error());
  return Compiler(client, std::move(*abs));
}

Result<compiledPackage> Compiler::Compile(const Context& ctx, const Entry& entry) const {
  auto sourceID = sourceIDForEntry(entry.ID);
  if (!sourceID) return fail(sourceID.error());
  if (auto verdict = architectureCompatible(entry.Architectures); !verdict.compatible)
    return fail(publicError(verdict.message));
  const Version* version = selectedComposeVersion(entry);
  if (!version) return fail(publicError("The application does not publish a supported Compose version."));

  auto bytes = client_->Compose(ctx, entry, *version);
  if (!bytes) return fail(bytes.error());

  std::vector<FormFieldInput> fields = formInputsOf(*version);
  std::vector<std::string> credentialKeys;
  // credentialKeys receives the keys whose values were drawn from randomSecret.
  auto values = ResolveFormValues(fields, randomSecret, &credentialKeys);
  if (!values) return fail(onepanel_compiler::publicFrom(values.error()));
  auto normalized = NormalizeCompose(*bytes, *values);
  if (!normalized) return fail(onepanel_compiler::publicFrom(normalized.error()));

  std::string appID = InternalID(*sourceID);
  if (!vra::ValidAppID(appID)) return fail("generated VRA application ID is invalid");

  // The version is computed over the file as it reads with stand-ins for the
  // credentials: the same catalogue version always compiles to the same
  // package version.
  std::string versionCompose = normalized->compose;
  // Without drawn credentials the real file is already stable and is used as it is.
  if (!credentialKeys.empty()) {
    auto standIns = ResolveFormValues(
        fields, [] { return Result<std::string>(std::string(onepanel_compiler::kCredentialStandIn)); }, nullptr);
    if (!standIns) return fail(onepanel_compiler::publicFrom(standIns.error()));
    auto stable = NormalizeCompose(*bytes, *standIns);
    if (!stable) return fail(onepanel_compiler::publicFrom(stable.error()));
    versionCompose = std::move(stable->compose);
  }
  std::string packageVer = packageVersion(*sourceID, versionCompose, *version);

  ComposePackageInput in;
  in.catalogDir = joinPath(dataDir_, "onepanel");
  in.buildPrefix = ".onepanel-build-";
  in.manifestContext = "build 1Panel VRA manifest";
  in.appID = appID;
  in.version = packageVer;
  in.name = firstNonEmpty({entry.Name, entry.Title, entry.ID});
  in.description = trimSpace(entry.Description);
  in.openPath = normalized->openPath;
  in.compose = normalized->compose;
  in.iconPath = clientIconPath(*client_, ctx, entry);
  in.privatePackage = true;
  auto built = buildComposePackage(in);
  if (!built) return fail(built.error());

  compiledPackage p;
  p.PackagePath = built->path;
  p.AppID = appID;
  p.Version = packageVer;
  p.SourceID = *sourceID;
  p.Name = built->name;
  p.Description = built->description;
  p.ServiceName = normalized->primaryService;
  p.OpenPath = normalized->openPath;
  p.Port = normalized->containerPort;
  for (const std::string& key : credentialKeys)
    if (auto it = values->find(key); it != values->end()) p.Credentials[key] = it->second;
  // The caller now owns the build's cleanup.
  p.Cleanup = std::move(built->cleanup);
  return p;
}

}  // namespace vorna::catalogs::onepanel
