/*
 * Serves the store API's catalogue calls over the client, compiler, VRA manager and link store.
 * List and Refresh go through answer, which sweeps stale links and then enriches each app with its
 * installed state. Get and IconFile resolve one entry first. Install trims and checks the ID,
 * takes that ID's lock and runs installLocked. installLocked refuses an existing application,
 * compiles, installs with start and records the link, or uninstalls again when the link cannot be
 * saved.
 */
#include "catalogs/casaos_service.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_metadata.h"
#include "catalogs/store_service_steps.h"
#include "vra/manager.h"

namespace vorna::catalogs::casaos {

namespace casaos_service {

// The install result goes through the same replacement as the list, so a failed start reads alike
// in both.
vra::State shownState(vra::State s) { return storeShownState(std::move(s), kListedStartFailure); }

// This is the only manager error that means the ID is free; installLocked stops on any other.
bool notInstalled(const Error& e) { return e.is(vra::kErrNotInstalled); }

}  // namespace casaos_service

// The kErrAppExists kind survives wrapping, so callers can test for the refusal with is().
Error ErrAppExists() { return Error(std::string(kAppExistsMessage), kErrAppExists); }

// The name falls back to the ID and the author to the developer. Compatibility is judged against
// CurrentArchitecture(), not against the hostArch a List caller passes.
App catalogApp(const Entry& e) {
  App a;
  a.SourceID = e.ID;
  a.InternalID = InternalID(e.ID);
  a.Name = firstNonEmpty({e.Title, e.ID});
  a.Summary = e.Tagline;
  a.Category = e.Category;
  a.Version = e.Version;
  a.Author = firstNonEmpty({e.Author, e.Developer});
  a.Developer = e.Developer;
  a.Architectures = normalizeArchitectures(e.Architectures);
  auto compat = architectureCompatible(e.Architectures, CurrentArchitecture());
  a.Compatible = compat.compatible;
  a.CompatibilityError = compat.reason;
  return a;
}

Result<std::shared_ptr<Service>> Service::NewService(const std::string& dataDir,
                                                     std::shared_ptr<vra::Manager> manager, ServiceOptions opts) {
  if (!manager) return fail("VRA application manager is required");
  if (!opts.now) opts.now = systemNow();
  auto client = Client::New(dataDir, opts.client);
  if (!client) return fail(client.error());
  // The compiler keeps the client's raw pointer. client_ is declared before compiler_, so the
  // compiler is destroyed first and never outlives the client.
  auto compiler = Compiler::New(client->get(), dataDir);
  if (!compiler) return fail(compiler.error());
  auto links = LinkStore::New(dataDir, opts.links);
  if (!links) return fail(links.error());
  std::shared_ptr<Service> s(new Service());
  s->client_ = std::move(*client);
  s->compiler_ = std::make_unique<Compiler>(std::move(*compiler));
  s->manager_ = std::move(manager);
  s->links_ = std::move(*links);
  s->opts_ = std::move(opts);
  return s;
}

Service::~Service() = default;

void Service::reconcileLinks() {
  if (!links_ || !manager_) return;
  dropStaleLinks(*links_, *manager_, installLocks_, "CasaOS");
}

AppView Service::enrich(App app) const {
  return installedView<AppView>(std::move(app), manager_.get(), links_.get(), kListedStartFailure);
}

// A failed list leaves the links alone. Otherwise the sweep runs before enrich, so a link it drops
// never shows as ManagedByStore.
Result<AppList> Service::answer(Result<CatalogList> listed) {
  if (!listed) return fail(listed.error());
  reconcileLinks();
  return viewListOf<AppList>(std::move(*listed), [this](App a) { return enrich(std::move(a)); });
}

Result<AppList> Service::List(const Context& ctx, bool refresh, std::string_view hostArch) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  return answer(client_->List(ctx, refresh, hostArch));
}

Result<AppList> Service::Refresh(const Context& ctx, std::string_view hostArch) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  return answer(client_->Refresh(ctx, hostArch));
}

Result<AppView> Service::Get(const Context& ctx, std::string_view sourceID) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  auto entry = client_->Find(ctx, sourceID);
  if (!entry) return fail(entry.error());
  App app = catalogApp(*entry);
  // The entry's own texts stay when the localised ones cannot be had.
  if (auto texts = client_->LocalizedMetadata(ctx, *entry))
    app = localizedApp(texts->title, texts->description, std::move(app));
  return enrich(std::move(app));
}

Result<IconResult> Service::IconFile(const Context& ctx, std::string_view sourceID) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  auto entry = client_->Find(ctx, sourceID);
  if (!entry) return fail(entry.error());
  return client_->IconFile(ctx, *entry);
}

Result<InstallResult> Service::Install(const Context& ctx, std::string_view sourceID) {
  if (!client_ || !compiler_ || !manager_ || !links_) return fail(std::string(kServiceUnavailable));
  // Trimming before locking puts " Web\n" and "Web" on one lock, so the second install waits and
  // then finds the first one's application.
  std::string id = trimSpace(sourceID);
  if (!ValidSourceID(id)) return fail("invalid CasaOS application ID");
  auto held = installLocks_.lock(id);
  return installLocked(ctx, id);
}

Result<InstallResult> Service::installLocked(const Context& ctx, const std::string& id) {
  auto entry = client_->Find(ctx, id);
  if (!entry) return fail(entry.error());
  std::string appID = InternalID(entry->ID);

  // If the application behind the link still exists, the install is refused. If it is not
  // installed, the link is stale: it is deleted without checking the result and the install goes
  // on. Any other error stops here.
  if (auto link = links_->Get(entry->ID)) {
    auto linked = manager_->Get(link->AppID);
    if (linked) return fail(ErrAppExists());
    if (!casaos_service::notInstalled(linked.error())) return fail(linked.error());
    (void)links_->Delete(entry->ID);  // stale: its application was removed by hand
  }
  // Catches an application installed under this ID without a link; it is refused too.
  if (auto existing = manager_->Get(appID)) return fail(ErrAppExists());
  else if (!casaos_service::notInstalled(existing.error())) return fail(existing.error());

  auto compiled = compiler_->Compile(ctx, *entry);
  if (!compiled) return fail(compiled.error().wrap(kPrepareContext));
  // Holds compiled->Cleanup until return; the tests find no package or build left after either
  // outcome.
  RunAtExit cleanup{compiled->Cleanup};

  auto installed = installStarted(ctx, *manager_, compiled->Path);
  if (!installed) return fail(installed.error().wrap("install CasaOS application"));
  vra::State state = std::move(installed->state);
  std::string warning = installed->startFailed ? std::string(kStartFailedWarning) : std::string();

  Link link;
  link.SourceID = entry->ID;
  link.AppID = state.ID;
  link.Name = state.Name;
  link.InstalledVersion = state.Version;
  link.InstalledAt = formatRFC3339(opts_.now(), TimeZoneForm::kUTC, true);
  // Without its link the application would look foreign to the store, so it is uninstalled again.
  // A failed rollback is added to the error.
  if (auto saved = links_->Put(link); !saved)
    return fail(uninstallUnlinked(*manager_, state.ID, saved.error().wrap("save CasaOS installation link")));

  InstallResult out;
  App app = catalogApp(*entry);
  app = localizedApp(compiled->Name, compiled->Description, std::move(app));
  // Assigns only the App base, leaving the AppView's own fields to the lines below.
  static_cast<App&>(out.App) = std::move(app);
  out.App.Installed = true;
  out.App.ManagedByStore = true;
  out.State = casaos_service::shownState(std::move(state));
  out.App.InstalledState = out.State;
  out.Warning = std::move(warning);
  return out;
}

}  // namespace vorna::catalogs::casaos
