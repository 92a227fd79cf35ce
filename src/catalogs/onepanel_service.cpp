/*
 * Joins the 1Panel catalogue client, compiler, link store and VRA manager into the store service.
 * Reads go through the client and are enriched with each application's installed state from the
 * manager and the links; list answers first drop links whose application is gone. Install trims
 * and validates the source ID and takes that ID's lock. It then rejects an existing application,
 * compiles a package, installs it with start and records a link. A link that cannot be saved
 * uninstalls the application again.
 */
#include "catalogs/onepanel_service.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/onepanel_ids.h"
#include "catalogs/store_service_steps.h"
#include "vra/manager.h"

namespace vorna::catalogs::onepanel {

// The error carries kErrApplicationExists as its kind, so callers can test it with is() after
// wrapping.
Error ErrApplicationExists() { return Error(std::string(kApplicationExistsMessage), kErrApplicationExists); }

// The compiler is given the client's raw pointer, and the service then owns both, so the client
// lives as long as the compiler. Any construction error is returned unchanged.
Result<std::shared_ptr<Service>> Service::NewService(const std::string& dataDir,
                                                     std::shared_ptr<vra::Manager> manager, ServiceOptions opts) {
  if (!manager) return fail("VRA application manager is required");
  // installLocked calls opts_.now unconditionally, so an empty function falls back to the system
  // clock.
  if (!opts.now) opts.now = systemNow();
  auto client = Client::NewClient(dataDir, opts.client);
  if (!client) return fail(client.error());
  auto compiler = Compiler::NewCompiler(client->get(), dataDir);
  if (!compiler) return fail(compiler.error());
  auto links = LinkStore::NewLinkStore(dataDir, opts.links);
  if (!links) return fail(links.error());
  // The constructor is private, so the object is built with new rather than make_shared.
  std::shared_ptr<Service> s(new Service());
  s->client_ = std::move(*client);
  s->compiler_ = std::make_unique<Compiler>(std::move(*compiler));
  s->manager_ = std::move(manager);
  s->links_ = std::move(*links);
  s->opts_ = std::move(opts);
  return s;
}

Service::~Service() = default;

// Holding the returned lock makes installs of one source ID run one after another.
std::unique_lock<std::mutex> Service::lock(std::string_view sourceID) { return locks_.lock(sourceID); }

void Service::reconcileLinks() {
  if (!links_ || !manager_) return;
  dropStaleLinks(*links_, *manager_, locks_, "1Panel");
}

// installedView shows kShownStartFailure in place of the manager's own failure text.
AppView Service::enrich(App app) const {
  return installedView<AppView>(std::move(app), manager_.get(), links_.get(), kShownStartFailure);
}

Result<AppViewList> Service::answer(Result<AppList> listed) {
  if (!listed) return fail(listed.error());
  // Stale links are dropped only after a successful listing; a failed fetch leaves the links
  // alone.
  reconcileLinks();
  return viewListOf<AppViewList>(std::move(*listed), [this](App a) { return enrich(std::move(a)); });
}

Result<AppViewList> Service::List(const Context& ctx, bool force, std::string_view arch) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  return answer(client_->List(ctx, force, arch));
}

Result<AppViewList> Service::Refresh(const Context& ctx, std::string_view arch) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  auto out = answer(client_->Refresh(ctx, arch));
  if (out) {
    // A refresh always reports fresh data with no warning, whatever the client's answer set.
    out->FromCache = false;
    out->RefreshWarning.clear();
  }
  return out;
}

Result<AppView> Service::Get(const Context& ctx, std::string_view sourceID) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  auto entry = client_->Find(ctx, sourceID);
  if (!entry) return fail(entry.error());
  // Unlike a list, this neither runs the Compose check nor drops stale links.
  return enrich(catalogApp({}, *entry));
}

Result<IconResult> Service::IconFile(const Context& ctx, std::string_view sourceID) {
  if (!client_) return fail(std::string(kServiceUnavailable));
  auto entry = client_->Find(ctx, sourceID);
  if (!entry) return fail(entry.error());
  return client_->IconFile(ctx, *entry);
}

Result<bool> Service::ForgetByAppID(const std::string& appID) {
  // Without a link store there is nothing to forget: false, not an error.
  if (!links_) return false;
  return links_->DeleteByAppID(appID);
}

Result<InstallResult> Service::Install(const Context& ctx, std::string_view sourceID) {
  if (!client_ || !compiler_ || !manager_ || !links_) return fail(std::string(kServiceUnavailable));
  // Trimming before the check and the lock makes " 1panel.web\n" and "1panel.web" share one lock.
  std::string id = trimSpace(sourceID);
  if (!ValidSourceID(id)) return fail("invalid 1Panel application ID");
  auto held = lock(id);
  // The lock is held for the whole install, so a second caller for the same ID sees the first
  // one's application.
  return installLocked(ctx, id);
}

Result<InstallResult> Service::installLocked(const Context& ctx, const std::string& sourceID) {
  auto entry = client_->Find(ctx, sourceID);
  if (!entry) return fail(entry.error());
  std::string appID = InternalID(sourceID);

  // A linked application that still exists refuses the install. If the manager says it is not
  // installed, the link is stale and is deleted, and the delete result is ignored. Any other
  // manager error aborts.
  if (auto link = links_->Get(sourceID)) {
    auto linked = manager_->Get(link->AppID);
    if (linked) return fail(ErrApplicationExists());
    if (!linked.error().is(vra::kErrNotInstalled)) return fail(linked.error());
    (void)links_->Delete(sourceID);  // stale: its application was removed some other way
  }
  // An application under this ID without a link, such as one installed by hand, is refused too.
  if (auto existing = manager_->Get(appID)) return fail(ErrApplicationExists());
  else if (!existing.error().is(vra::kErrNotInstalled)) return fail(existing.error());

  auto compiled = compiler_->Compile(ctx, *entry);
  if (!compiled) return fail(compiled.error().wrap("prepare 1Panel application"));
  // Runs compiled->Cleanup on every return from here on, success or failure.
  RunAtExit cleanup{compiled->Cleanup};

  auto installed = installStarted(ctx, *manager_, compiled->PackagePath);
  if (!installed) {
    // An install that hits an existing ID at the manager gets the same exists error as the checks
    // above.
    if (installed.error().is(vra::kErrAppIDExists)) return fail(ErrApplicationExists());
    return fail(installed.error().wrap("install 1Panel application"));
  }
  vra::State& state = installed->state;

  Link link;
  link.SourceID = sourceID;
  link.AppID = state.ID;
  link.Name = state.Name;
  link.InstalledVersion = state.Version;
  link.InstalledAt = formatRFC3339(opts_.now(), TimeZoneForm::kUTC, true);
  // If the link cannot be saved, uninstallUnlinked removes the application again and builds the
  // returned error from the save error.
  if (auto saved = links_->Put(link); !saved)
    return fail(uninstallUnlinked(*manager_, state.ID, saved.error().wrap("save 1Panel installation link")));

  InstallResult out;
  App app = catalogApp({}, *entry);
  // The compiled name and description replace the catalogue's only when they are not blank.
  if (!trimSpace(compiled->Name).empty()) app.Name = compiled->Name;
  if (!trimSpace(compiled->Description).empty()) app.Summary = compiled->Description;
  // Fills the App base of the view; the installed fields are set after it.
  static_cast<App&>(out.App) = std::move(app);
  out.App.Installed = true;
  out.App.ManagedByStore = true;
  // storeShownState puts kShownStartFailure in place of the manager's failure text, and the view
  // carries the same state.
  out.State = storeShownState(std::move(state), kShownStartFailure);
  out.App.InstalledState = out.State;
  // A failed start is still a success, carrying the warning.
  if (installed->startFailed) out.Warning = std::string(kStartFailedWarning);
  // The credentials are moved into the result, the only place they come back.
  out.Credentials = std::move(compiled->Credentials);
  return out;
}

}  // namespace vorna::catalogs::onepanel
