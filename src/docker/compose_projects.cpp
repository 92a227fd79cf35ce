/*
 * Serves the Compose project endpoints: listing projects, creating one from posted YAML, reading
 * or replacing a project's first Compose file, and running up, start, build, stop, cleanup and
 * delete. attachComposeProjects installs route handlers that share one ComposeProjects object.
 * Each handler gets an engine client and takes the project record from the store, or builds it
 * from container labels. It then runs the Compose program with DOCKER_HOST pointed at the managed
 * socket. The store also keeps, per project, the Compose files this code wrote; with files the
 * caller confirms, they bound what a delete may unlink.
 */
#include "docker/compose_projects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "docker/compose_file.h"
#include "docker/config_records.h"
#include "docker/containers.h"
#include "docker/json_decode.h"
#include "docker/records.h"
#include "http/url.h"
#include "platform/child_env.h"
#include "platform/command.h"

namespace vorna::docker {
namespace {

using WrittenFiles = std::map<std::string, std::vector<std::string>>;

// The Compose files each project's folder holds because Vorna created them:
// a project delete may remove these without asking.
const core::ConfigMember<WrittenFiles> kWrittenFiles{
    "compose_written_files",
    [](const WrittenFiles& m) {
      // Stored as a JSON object mapping each project name to its array of file paths.
      Json j = Json::object();
      for (const auto& [name, files] : m) j[name] = files;
      return j;
    },
    [](const Json& j, WrittenFiles& out) -> Status {
      // Only a non-object fails; entries that are not arrays, and items that are not strings, are
      // dropped so one bad entry does not lose the rest.
      if (!j.is_object()) return fail("compose_written_files: not an object");
      WrittenFiles m;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_array()) continue;
        for (const auto& f : *it)
          if (f.is_string()) m[it.key()].push_back(f.get<std::string>());
      }
      out = std::move(m);
      return {};
    }};

constexpr const char* kMsgNoConfig = "Compose project has no saved configuration file";
constexpr const char* kMsgEmptyName = "Compose 项目名称不能为空";
// 4 << 20 = 4194304 bytes, the most a request body may hold.
constexpr size_t kMaxComposeBody = size_t(4) << 20;

std::string msgProjectMissing(std::string_view p) {
  return fmt::format("未找到 Compose 项目「{}」，可能项目已被删除。请刷新列表后重试。", p);
}

// A file already listed is found in the snapshot without a mutation; the list is checked again
// inside mutate because the config may change in between, so the list never holds a duplicate.
Status markWritten(core::Store& store, const std::string& project, const std::string& file) {
  if (auto have = kWrittenFiles.get(*store.snapshot()); have.count(project)) {
    const auto& list = have[project];
    if (std::find(list.begin(), list.end(), file) != list.end()) return {};
  }
  return store.mutate([&](core::Config& c) -> Status {
    WrittenFiles m = kWrittenFiles.get(c);
    auto& list = m[project];
    if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(file);
    kWrittenFiles.set(c, m);
    return {};
  });
}

// Same pattern: no mutation when the project has no entry, erase inside mutate.
Status forgetWritten(core::Store& store, const std::string& project) {
  if (!kWrittenFiles.get(*store.snapshot()).count(project)) return {};
  return store.mutate([&](core::Config& c) -> Status {
    WrittenFiles m = kWrittenFiles.get(c);
    m.erase(project);
    kWrittenFiles.set(c, m);
    return {};
  });
}

// Carries the error text and turns the deadline, cancel and missing-program error kinds into
// flags.
CommandFailure commandFailure(const Error& e) {
  CommandFailure f;
  f.text = e.message();
  f.deadlineExceeded = e.is(platform::kErrCommandDeadline);
  f.canceled = e.is(platform::kErrCommandCanceled);
  f.programNotFound = e.is(platform::kErrProgramNotFound);
  return f;
}

// Resolves every symbolic link in the path; returns empty when the folder does not exist or cannot
// be resolved.
std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) return {};
  return buf;
}

// True only for strict descendants: the added "/" keeps "/a/bc" out of "/a/b", and the dir itself
// is not inside. Root is a special case because "/" + "/" would give "//".
bool inside(const std::string& path, const std::string& dir) {
  if (dir.empty() || path.empty()) return false;
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return hasPrefix(path, dir + "/");
}

// Writes a Compose file in one step, keeping the mode of the one it replaces.
Status writeComposeFile(const std::string& path, std::string_view yaml) {
  AtomicWriteOptions opts;
  // A new file gets 0644, and the folder must already exist. A file being replaced keeps only its
  // permission bits, since st_mode is masked with 0777.
  opts.mode = 0644;
  opts.createParents = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) opts.mode = st.st_mode & 0777;
  return writeFileAtomic(path, yaml, opts);
}

}  // namespace

// Accepts 1 to 255 characters from lowercase letters, digits, "_" and "-", starting with a letter
// or digit: "web-1_a" passes, while "_web" and "Web" fail.
bool validComposeProjectName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return ok(c) || c == '_' || c == '-'; });
}

// Prefers the docker compose plugin, used only if "docker compose version" succeeds within 10
// seconds. Otherwise it uses the standalone docker-compose found on the path, with no prefix. With
// neither, there is no command.
std::optional<ComposeCommand> detectComposeCommand(const Context& ctx) {
  if (platform::findProgram("docker")) {
    platform::CommandSpec spec;
    spec.program = "docker";
    spec.args = {"compose", "version"};
    spec.maxOutput = 4096;
    platform::CommandOutput out;
    if (platform::runCommand(ctx.withTimeout(std::chrono::seconds(10)), spec, out))
      return ComposeCommand{"docker", {"compose"}};
  }
  if (auto v1 = platform::findProgram("docker-compose")) return ComposeCommand{*v1, {}};
  return std::nullopt;
}

// Builds "program prefix -p project -f file... args". For example, docker with prefix compose,
// files {" /p/compose.yml "} and args up -d give: docker compose -p proj -f /p/compose.yml up -d.
// Blank file entries are skipped; with none left the program is not run.
ComposeRun runDockerComposeFiles(const Context& ctx, const ComposeCommand& cmd, const std::string& socketPath,
                                 const std::string& project, const std::vector<std::string>& files,
                                 const std::string& workingDir, const std::vector<std::string>& args,
                                 size_t maxOutput) {
  ComposeRun run;
  platform::CommandSpec spec;
  spec.program = cmd.program;
  spec.args = cmd.prefix;
  spec.args.insert(spec.args.end(), {"-p", project});
  bool any = false;
  for (const auto& f : files) {
    std::string t = trimSpace(f);
    if (t.empty()) continue;
    spec.args.insert(spec.args.end(), {"-f", t});
    any = true;
  }
  if (!any) {
    run.failure = CommandFailure{kMsgNoConfig};
    return run;
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The working folder is set only when non-blank; otherwise the child keeps the inherited one.
  if (!trimSpace(workingDir).empty()) spec.dir = cleanPath(trimSpace(workingDir));
  // Compose talks to the engine Vorna manages, whatever DOCKER_HOST said.
  spec.env = platform::scrubbedEnvironment();
  // Any inherited DOCKER_HOST is removed first, so at most one remains. A socket path that is not
  // absolute leaves the child with no DOCKER_HOST at all.
  std::erase_if(spec.env, [](const std::string& e) { return hasPrefix(e, "DOCKER_HOST="); });
  if (hasPrefix(socketPath, "/")) spec.env.push_back("DOCKER_HOST=unix://" + socketPath);
  spec.maxOutput = maxOutput;
  platform::CommandOutput out;
  auto st = platform::runCommand(ctx, spec, out);
  // The output is kept on failure too, so the error message can show what Compose printed.
  run.output = std::move(out.output);
  if (!st) run.failure = commandFailure(st.error());
  return run;
}

// A managed path may be deleted only if it meets every check. It must be absolute and lie inside
// the project folder. It must be named in written, compared after cleaning, or in confirmed, where
// relative entries resolve against the folder. Its real parent folder must stay inside the real
// project folder. It must itself be a regular file and not a link. Paths come back in managed
// order.
std::vector<std::string> composeDeletableFiles(const std::vector<std::string>& managed, const std::string& projectDir,
                                               const std::vector<std::string>& written,
                                               const std::vector<std::string>& confirmed) {
  std::vector<std::string> out;
  std::string dir = trimSpace(projectDir);
  // A relative or blank folder, or one realpath cannot resolve, allows no deletion at all.
  if (dir.empty() || dir[0] != '/') return out;
  dir = cleanPath(dir);
  std::string realProject = realDir(dir);
  if (realProject.empty()) return out;
  auto named = [&](const std::string& p) {
    for (const auto& w : written)
      if (cleanPath(trimSpace(w)) == p) return true;
    for (const auto& c : confirmed) {
      std::string t = trimSpace(c);
      if (t.empty()) continue;
      if (cleanPath(t[0] == '/' ? t : joinPath(dir, t)) == p) return true;
    }
    return false;
  };
  for (const auto& raw : managed) {
    if (raw.empty() || raw[0] != '/') continue;
    std::string p = cleanPath(raw);
    // The cheap lexical checks come first; the filesystem checks below run only for named paths
    // inside the folder.
    if (!inside(p, dir) || !named(p)) continue;
    // Links in the folders on the way must not lead out of the project.
    std::string parent = realDir(dirName(p));
    if (parent.empty() || (parent != realProject && !inside(parent, realProject))) continue;
    struct stat st {};
    // lstat, so a link at the final name is refused even when it points to a regular file.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(p);
  }
  return out;
}

namespace {

class ComposeProjects {
 public:
  ComposeProjects(Service& svc, core::Store& store, ComposeOptions opts) : svc_(svc), store_(store), opts_(opts) {}

  // Engine read failures answer 502; a failure from dockerComposeProjects is reported as a
  // metadata save failure with 500.
  void list(http::ResponseWriter& w, http::Request& r) {
    auto client = svc_.dockerClientForRequest(w, r);
    if (!client) return;
    auto containers = listContainers(r.ctx, *client);
    if (!containers) return core::jsonError(w, dockerOperationError(containers.error(), "读取 Compose 项目列表", ""), 502);
    auto projects = svc_.dockerComposeProjects(*containers);
    if (!projects) return core::jsonError(w, dockerHostFileError(projects.error(), "保存 Compose 项目元数据", ""), 500);
    Json list = Json::array();
    for (const auto& p : *projects) list.push_back(p.toJSON());
    Json d = Json::object();
    d["projects"] = std::move(list);
    core::jsonOK(w, d);
  }

  // The order matters: validate, create the folder, refuse to overwrite an unknown compose.yml,
  // write, save the record, mark the file as written, then run up -d. A failed Compose run still
  // leaves the file and record saved.
  void create(http::ResponseWriter& w, http::Request& r) {
    if (!svc_.dockerClientForRequest(w, r)) return;
    auto body = readJSONObjectBody(r, kMaxComposeBody);
    std::string project, projectDir, yaml;
    if (!body || !readString(*body, "project", project) || !readString(*body, "project_dir", projectDir) ||
        !readString(*body, "yaml", yaml))
      return core::jsonError(w, "Compose 参数格式错误", 400);
    project = trimSpace(project);
    projectDir = trimSpace(projectDir);
    if (project.empty() || projectDir.empty() || trimSpace(yaml).empty())
      return core::jsonError(w, "项目名称、项目目录和 Compose YAML 不能为空", 400);
    // The name becomes an argument of Compose and a key of the records.
    if (!validComposeProjectName(project))
      return core::jsonError(w, "项目名称只能包含小写字母、数字、下划线和连字符，并以字母或数字开头", 400);
    // A NUL byte would cut the path short in the C calls below.
    if (projectDir[0] != '/' || projectDir.find('\0') != std::string::npos)
      return core::jsonError(w, "项目目录必须是宿主机上的绝对路径", 400);
    std::string dir = cleanPath(projectDir);
    if (auto st = mkdirAll(dir, 0755); !st)
      return core::jsonError(w, dockerHostFileError(st.error(), "创建 Compose 项目目录", dir), 500);
    std::string file = joinPath(dir, "compose.yml");
    struct stat st {};
    // lstat makes a link named compose.yml count as not regular. An existing file is overwritten
    // only if it is a regular file listed, by exact string, in some stored project's ConfigFiles.
    if (::lstat(file.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || !recordedFile(file))
        return core::jsonError(w, "项目目录中已有不属于 Vorna 记录的 compose.yml，为避免覆盖已停止创建。请换一个目录，或在该目录中直接管理已有项目。", 409);
    }
    if (auto ws = writeComposeFile(file, yaml); !ws)
      return core::jsonError(w, dockerHostFileError(ws.error(), "保存 Compose 配置文件", file), 500);
    ComposeProjectRecord rec;
    rec.Name = project;
    rec.ProjectDir = dir;
    rec.ConfigFiles = {file};
    rec.WorkingDir = dir;
    // Seconds since the Unix epoch.
    rec.CreatedUnix = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Status saved = svc_.persistComposeProjectRecord(normalizeComposeProjectRecord(rec));
    // Marked only after the record saved, so a later delete may remove this file without asking.
    if (saved) saved = markWritten(store_, project, file);
    if (!saved) return core::jsonError(w, dockerHostFileError(saved.error(), "保存 Compose 项目元数据", project), 500);
    auto cmd = composeCommand(r.ctx);
    // With no Compose program found, notInstalled gives a program-not-found failure and the
    // request answers 502.
    ComposeRun run = cmd ? runDockerComposeFiles(r.ctx.withTimeout(opts_.actionLimit), *cmd, svc_.socketPath(), project,
                                                 {file}, dir, {"up", "-d"}, opts_.maxOutput)
                         : notInstalled();
    if (run.failure) return core::jsonError(w, dockerComposeCommandError(*run.failure, run.output, "创建 Compose 项目", project), 502);
    Json d = Json::object();
    d["ok"] = true;
    d["path"] = file;
    d["output"] = trimSpace(run.output);
    core::jsonOK(w, d);
  }

  // GET returns the first config file; any other method replaces that file with the posted YAML
  // and runs up -d. Only ConfigFiles[0] is ever read or written here.
  void config(http::ResponseWriter& w, http::Request& r, const RouteMatch& m) {
    auto client = svc_.dockerClientForRequest(w, r);
    if (!client) return;
    std::string project = projectName(m.id);
    if (project.empty()) return core::jsonError(w, kMsgEmptyName, 400);
    auto containers = findComposeContainers(r.ctx, *client, project);
    if (!containers) return core::jsonError(w, dockerOperationError(containers.error(), "读取 Compose 项目容器", project), 502);
    auto rec = composeProjectRecord(project, *containers);
    if (!rec || rec->ConfigFiles.empty())
      return core::jsonError(w, fmt::format("Compose 项目「{}」缺少可用的配置文件，请先在项目中新增 Compose YAML。", project), 404);
    std::string file = trimSpace(rec->ConfigFiles[0]);
    std::string working = trimSpace(rec->WorkingDir);
    if (working.empty()) working = dirName(file);
    if (r.method == "GET") {
      struct stat st {};
      // The size is checked before reading; a failed stat falls through, and readFile reports the
      // error.
      if (::stat(file.c_str(), &st) == 0 && st.st_size > off_t(kMaxComposeFileSize))
        return core::jsonError(w, dockerHostFileError(Error("file too large"), "读取 Compose 配置文件", file), 502);
      auto text = readFile(file);
      if (!text) return core::jsonError(w, dockerHostFileError(text.error(), "读取 Compose 配置文件", file), 502);
      Json d = Json::object();
      d["path"] = file;
      d["yaml"] = std::move(*text);
      return core::jsonOK(w, d);
    }
    auto body = readJSONObjectBody(r, kMaxComposeBody);
    std::string yaml;
    if (!body || !readString(*body, "yaml", yaml) || trimSpace(yaml).empty())
      return core::jsonError(w, "Compose YAML 不能为空", 400);
    // Taken before the write so that only a file this call created is marked as written, never one
    // that was already there.
    bool existed = pathExists(file);
    if (auto ws = writeComposeFile(file, yaml); !ws)
      return core::jsonError(w, dockerHostFileError(ws.error(), "写入 Compose 配置文件", file), 502);
    ComposeProjectRecord updated = *rec;
    // ProjectDir is reset to the config file's folder, while WorkingDir keeps the stored value or
    // that same folder.
    updated.ProjectDir = dirName(file);
    updated.WorkingDir = working;
    Status saved = svc_.persistComposeProjectRecord(updated);
    if (saved && !existed) saved = markWritten(store_, project, cleanPath(file));
    if (!saved) return core::jsonError(w, dockerHostFileError(saved.error(), "保存 Compose 项目元数据", project), 500);
    ComposeRun run = runComposeProjectCommand(r.ctx.withTimeout(opts_.actionLimit), {"up", "-d"}, updated);
    // The message says the YAML was already saved, because the write and record update are not
    // undone when Compose fails.
    if (run.failure)
      return core::jsonError(
          w, "Compose 配置已保存，但" + dockerComposeCommandError(*run.failure, run.output, "应用 Compose 配置", project), 502);
    Json d = Json::object();
    d["ok"] = true;
    d["path"] = file;
    d["output"] = trimSpace(run.output);
    core::jsonOK(w, d);
  }

  void action(http::ResponseWriter& w, http::Request& r, const RouteMatch& m) {
    auto client = svc_.dockerActionClientForRequest(w, r);
    if (!client) return;
    std::string project = projectName(m.id);
    if (project.empty()) return core::jsonError(w, kMsgEmptyName, 400);
    // The action is lowercased and stripped of "/" at both ends, so "/Stop/" becomes "stop".
    std::string action = toLower(m.action);
    while (!action.empty() && action.front() == '/') action.erase(0, 1);
    while (!action.empty() && action.back() == '/') action.pop_back();
    auto containers = findComposeContainers(r.ctx, *client, project);
    if (!containers) return core::jsonError(w, dockerOperationError(containers.error(), "读取 Compose 项目容器", project), 502);
    auto rec = composeProjectRecord(project, *containers);
    // With no containers left, cleanup answers ok with 0 affected and does nothing. Delete goes on
    // to remove the configuration if a record exists; with no record, both answer 404.
    if (containers->empty() && (action == "delete" || action == "cleanup")) {
      if (!rec) return core::jsonError(w, msgProjectMissing(project), 404);
      if (action == "cleanup") {
        Json d = Json::object();
        d["ok"] = true;
        d["affected"] = 0;
        d["config_preserved"] = true;
        return core::jsonOK(w, d);
      }
    }
    Context ctx = r.ctx.withTimeout(opts_.actionLimit);
    Json d = Json::object();
    d["ok"] = true;
    // Up, start and build all run up -d; build adds --force-recreate. affected is the number of
    // containers found before the run.
    if (action == "up" || action == "start" || action == "build") {
      bool build = action == "build";
      if (!rec)
        return core::jsonError(w,
                               "Compose 项目「" + project +
                                   (build ? "」缺少可用的配置文件，无法按 YAML 重构。请先补充 Compose YAML 后再试。"
                                          : "」缺少可用的配置文件，无法启动。请先补充 Compose YAML 后再试。"),
                               404);
      std::vector<std::string> args = {"up", "-d"};
      if (build) args.push_back("--force-recreate");
      ComposeRun run = runComposeProjectCommand(ctx, args, *rec);
      if (run.failure)
        return core::jsonError(
            w, dockerComposeCommandError(*run.failure, run.output, build ? "按 Compose YAML 重构" : "创建或重建 Compose 项目容器", project),
            502);
      d["affected"] = containers->size();
      d["output"] = trimSpace(run.output);
      return core::jsonOK(w, d);
    }
    // Only running containers are stopped, each with a 10 second grace period. The first failure
    // answers 502, and containers stopped before it stay stopped.
    if (action == "stop") {
      int stopped = 0;
      for (const auto& c : *containers) {
        if (toLower(c.State) != "running") continue;
        auto res = client->request(ctx, "POST", "/containers/" + http::pathEscape(c.ID) + "/stop?t=10");
        if (!res) return core::jsonError(w, dockerOperationError(res.error(), "停止 Compose 项目容器", c.ID), 502);
        ++stopped;
      }
      d["affected"] = stopped;
      return core::jsonOK(w, d);
    }
    if (action == "cleanup" || action == "delete") {
      bool del = action == "delete";
      // Containers are removed first; on failure the configuration is left untouched.
      auto [removed, err] = cleanupContainers(ctx, *client, *containers);
      if (err) return core::jsonError(w, dockerOperationError(*err, del ? "删除 Compose 项目容器" : "清理 Compose 项目容器", project), 502);
      d["affected"] = removed;
      d["config_preserved"] = !del;
      if (del) {
        d["project_deleted"] = true;
        Json deleted = Json::array();
        Json kept = Json::array();
        if (rec) {
          std::vector<std::string> confirmed;
          // The files list is optional; a missing or unreadable body leaves confirmed empty, so
          // only files recorded as written may go.
          if (auto body = readJSONObjectBody(r)) (void)readStringList(*body, "files", confirmed);
          auto result = deleteConfiguration(*rec, confirmed);
          for (const auto& p : result.removed) deleted.push_back(p);
          for (const auto& p : result.kept) kept.push_back(p);
          if (result.error)
            return core::jsonError(
                w, "Compose 项目容器已删除，但" + dockerHostFileError(*result.error, "删除 Compose 项目配置", project), 500);
        }
        d["deleted_files"] = std::move(deleted);
        d["kept_files"] = std::move(kept);
      }
      // These are always false: neither cleanup nor delete removes volumes, networks or images.
      d["volumes"] = false;
      d["networks"] = false;
      d["images"] = false;
      return core::jsonOK(w, d);
    }
    core::jsonError(w, "不支持的 Compose 操作", 400);
  }

 private:
  struct DeleteResult {
    std::vector<std::string> removed, kept;
    std::optional<Error> error;
  };

  // Reports the same text and flag a missing docker binary would give, so callers handle both
  // cases alike.
  static ComposeRun notInstalled() {
    ComposeRun run;
    CommandFailure f;
    f.text = "exec: \"docker\": executable file not found in $PATH";
    f.programNotFound = true;
    run.failure = f;
    return run;
  }

  // Only a successful detection is cached, so a request made while no Compose was found tries
  // again. Detection runs outside the lock, so concurrent first calls may each detect and each
  // store a result.
  std::optional<ComposeCommand> composeCommand(const Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (command_) return command_;
    }
    auto found = detectComposeCommand(ctx);
    std::lock_guard lk(mu_);
    if (found) command_ = found;
    return found;
  }

  // Percent-decodes the route segment and trims it; a bad escape yields an empty name, which
  // callers answer with 400.
  static std::string projectName(const std::string& segment) {
    auto decoded = http::pathUnescape(segment);
    if (!decoded) return {};
    return trimSpace(*decoded);
  }

  // Compares exact strings, so a stored path written in a different form does not match.
  bool recordedFile(const std::string& file) const {
    auto cfg = store_.snapshot();
    for (const auto& rec : composeProjects(*cfg))
      for (const auto& f : rec.ConfigFiles)
        if (f == file) return true;
    return false;
  }

  // Keeps only containers whose Compose project label equals the name exactly.
  EngineResult<std::vector<ContainerRaw>> findComposeContainers(const Context& ctx, const EngineClient& client,
                                                                const std::string& project) {
    auto all = listContainers(ctx, client);
    if (!all) return all;
    std::vector<ContainerRaw> out;
    for (auto& c : *all) {
      auto it = c.Labels.find(kLabelComposeProject);
      if (it != c.Labels.end() && it->second == project) out.push_back(std::move(c));
    }
    return out;
  }

  // A stored record wins when, after normalizing, it has config files or a project folder.
  // Otherwise one is built from the containers' labels under the same rule, and with neither the
  // result is empty.
  std::optional<ComposeProjectRecord> composeProjectRecord(const std::string& name,
                                                                 const std::vector<ContainerRaw>& containers) {
    if (name.empty()) return std::nullopt;
    auto usable = [](const ComposeProjectRecord& r) { return !r.ConfigFiles.empty() || !r.ProjectDir.empty(); };
    if (auto stored = findComposeProject(*store_.snapshot(), name)) {
      auto n = normalizeComposeProjectRecord(*stored);
      if (usable(n)) return n;
    }
    auto built = composeProjectRecordFromContainers(name, containers);
    if (!built.Name.empty() && usable(built)) return built;
    return std::nullopt;
  }

  ComposeRun runComposeProjectCommand(const Context& ctx, const std::vector<std::string>& args,
                                      const ComposeProjectRecord& raw) {
    ComposeProjectRecord rec = normalizeComposeProjectRecord(raw);
    ComposeRun run;
    if (rec.ConfigFiles.empty()) {
      run.failure = CommandFailure{kMsgNoConfig};
      return run;
    }
    // Every config file must exist before Compose runs; the first one that stat cannot reach ends
    // the run.
    for (const auto& f : rec.ConfigFiles) {
      struct stat st {};
      if (::stat(f.c_str(), &st) != 0) {
        run.failure = CommandFailure{"Compose configuration is unavailable: " + sysError("stat " + f).message()};
        return run;
      }
    }
    std::string working = trimSpace(rec.WorkingDir);
    if (working.empty()) working = dirName(rec.ConfigFiles[0]);
    auto cmd = composeCommand(ctx);
    if (!cmd) return notInstalled();
    return runDockerComposeFiles(ctx, *cmd, svc_.socketPath(), rec.Name, rec.ConfigFiles, working, args, opts_.maxOutput);
  }

  // Stops at the first failure and returns how many were removed before it, along with the error.
  std::pair<int, std::optional<EngineError>> cleanupContainers(const Context& ctx, const EngineClient& client,
                                                               const std::vector<ContainerRaw>& containers) {
    int removed = 0;
    for (const auto& c : containers) {
      auto inspect = inspectDockerContainer(ctx, client, c.ID);
      if (!inspect) return {removed, inspect.error()};
      auto [ran, st] = deleteDockerContainerByInspect(ctx, client, *inspect);
      (void)ran;
      if (!st) return {removed, st.error()};
      ++removed;
    }
    return {removed, std::nullopt};
  }

  // A scan error is only logged, and the partial list is still used. Unlinks that fail with ENOENT
  // count as neither removed nor failed. Any other failure ends the call before the record is
  // deleted, so the record stays for a retry. Kept lists every managed file that was not removed
  // and still exists.
  DeleteResult deleteConfiguration(const ComposeProjectRecord& rec, const std::vector<std::string>& confirmed) {
    DeleteResult out;
    ManagedFiles managed = composeProjectManagedFiles(rec);
    if (managed.error) logDockerError("扫描 Compose 项目配置文件", rec.Name, managed.error->message());
    // The project folder bounds deletion; WorkingDir is used only when no ProjectDir is stored.
    std::string folder = !rec.ProjectDir.empty() ? rec.ProjectDir : rec.WorkingDir;
    auto written = kWrittenFiles.get(*store_.snapshot());
    auto deletable = composeDeletableFiles(managed.paths, folder, written[rec.Name], confirmed);
    std::vector<std::string> failures;
    for (const auto& p : deletable) {
      if (::unlink(p.c_str()) == 0) {
        out.removed.push_back(p);
        log::printf("[docker] 已删除 Compose 项目 {} 的文件 {}", rec.Name, p);
      } else if (errno != ENOENT) {
        failures.push_back(fmt::format("remove {}: {}", p, sysError("unlink").message()));
      }
    }
    std::sort(out.removed.begin(), out.removed.end());
    for (const auto& p : managed.paths)
      if (std::find(out.removed.begin(), out.removed.end(), p) == out.removed.end() && pathExists(p)) out.kept.push_back(p);
    if (!failures.empty()) {
      out.error = Error(join(failures, "\n"));
      return out;
    }
    auto [gone, st] = deleteComposeProject(store_, rec.Name);
    (void)gone;
    if (!st) {
      out.error = Error("delete Compose project record: " + st.error().message(), st.error().kind());
      return out;
    }
    // The written-file list is dropped only after the record is gone, so a failed record delete
    // keeps both.
    if (auto f = forgetWritten(store_, rec.Name); !f) out.error = f.error();
    return out;
  }

  Service& svc_;
  core::Store& store_;
  ComposeOptions opts_;
  // Guards command_, which composeCommand fills on the first successful detection.
  std::mutex mu_;
  std::optional<ComposeCommand> command_;
};

}  // namespace

void attachComposeProjects(Service& svc, core::Store& store, ComposeOptions opts) {
  // Each handler captures the shared pointer, so the object lives as long as any installed
  // handler.
  auto cp = std::make_shared<ComposeProjects>(svc, store, opts);
  svc.setRouteHandler(Route::kCompose, [cp](http::ResponseWriter& w, http::Request& r, const RouteMatch&) { cp->list(w, r); });
  svc.setRouteHandler(Route::kComposeCreate,
                      [cp](http::ResponseWriter& w, http::Request& r, const RouteMatch&) { cp->create(w, r); });
  svc.setRouteHandler(Route::kComposeConfig,
                      [cp](http::ResponseWriter& w, http::Request& r, const RouteMatch& m) { cp->config(w, r, m); });
  svc.setRouteHandler(Route::kComposeAction,
                      [cp](http::ResponseWriter& w, http::Request& r, const RouteMatch& m) { cp->action(w, r, m); });
}

}  // namespace vorna::docker
