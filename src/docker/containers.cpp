/*
 * Serves the Docker container endpoints through the Docker Engine HTTP API: listing, creating, and
 * starting, stopping, restarting or deleting one container. Raw Engine containers are flattened
 * into views with the name's slash removed, ports as text and the Compose labels pulled out.
 * Creation first turns the request's form fields into an Engine create payload: the image,
 * newline-separated env, ports and mounts, and a space-separated command. Only then does it call
 * the Engine, optionally starting the new container afterwards. Delete inspects the container,
 * saves its Compose project record, stops it if it is running and removes it; Engine failures
 * become 502 replies.
 */
#include "docker/containers.h"

#include <map>
#include <set>

#include "base/strings.h"
#include "core/reply.h"
#include "docker/compose_records.h"
#include "docker/errors.h"
#include "docker/image_ref.h"
#include "docker/json_decode.h"
#include "docker/service.h"
#include "docker/time_text.h"
#include "http/url.h"

namespace vorna::docker {

namespace {

// Bounds each container action, including every call of the delete sequence, to 30 seconds within
// the request's own context.
constexpr auto kActionDeadline = std::chrono::seconds(30);

// Matches the six ASCII whitespace characters, with no dependence on locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string labelOr(const LabelMap& labels, const char* key) {
  auto it = labels.find(key);
  // A missing label gives an empty string, so views always carry the Compose fields.
  return it == labels.end() ? std::string() : it->second;
}

Json labelsJSON(const LabelMap& labels) {
  // A map's keys in byte order, as replies write every map.
  Json j = Json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j;
}

}  // namespace

Json ContainerView::toJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["image"] = Image;
  j["image_id"] = ImageID;
  j["command"] = Command;
  j["state"] = State;
  j["status"] = Status;
  j["created"] = Created;
  j["created_unix"] = CreatedUnix;
  j["ports"] = Ports;
  j["compose_project"] = ComposeProject;
  j["compose_service"] = ComposeService;
  // Every field is written even when empty, except labels, which are left out when there are none.
  if (!Labels.empty()) j["labels"] = labelsJSON(Labels);
  return j;
}

std::vector<std::string> dockerPortStrings(const std::vector<PortRaw>& ports) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : ports) {
    // Example: public 8080, private 80 and type tcp give 8080:80/tcp, while an unpublished port
    // gives 80/tcp.
    std::string s = p.PublicPort != 0 ? fmt::format("{}:{}/{}", p.PublicPort, p.PrivatePort, p.Type)
                                      : fmt::format("{}/{}", p.PrivatePort, p.Type);
    // Entries that format alike, such as the same mapping listed twice, appear once, in first-seen
    // order.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

ContainerView dockerContainerViewFromRaw(const ContainerRaw& raw) {
  ContainerView v;
  v.ID = raw.ID;
  // Only the first name is used, minus one leading slash.
  if (!raw.Names.empty()) v.Name = hasPrefix(raw.Names.front(), "/") ? raw.Names.front().substr(1) : raw.Names.front();
  v.Image = raw.Image;
  v.ImageID = raw.ImageID;
  v.Command = raw.Command;
  v.State = raw.State;
  v.Status = raw.Status;
  // The creation time is kept both as RFC 3339 UTC text and as raw seconds.
  v.Created = rfc3339UTC(raw.Created);
  v.CreatedUnix = raw.Created;
  v.Ports = dockerPortStrings(raw.Ports);
  v.ComposeProject = labelOr(raw.Labels, kLabelComposeProject);
  v.ComposeService = labelOr(raw.Labels, kLabelComposeService);
  v.Labels = raw.Labels;
  return v;
}

std::vector<std::string> splitNonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : split(text, "\n")) {
    // Each line is trimmed and blank lines are dropped.
    std::string t = trimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<std::string>> splitCommand(std::string_view text) {
  std::string t = trimSpace(text);
  // Blank text gives nullopt, which the create payload sends as a null Cmd.
  if (t.empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && isSpace(t[i])) i++;
    size_t start = i;
    while (i < t.size() && !isSpace(t[i])) i++;
    if (i > start) out.push_back(t.substr(start, i - start));
  }
  return out;
}

Result<std::vector<std::string>> parseDockerMounts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : splitNonEmptyLines(text)) {
    // The line is split at the first colon only, so /data:/srv:ro keeps /srv:ro as the container
    // side.
    auto colon = line.find(':');
    std::string host = colon == std::string::npos ? "" : trimSpace(line.substr(0, colon));
    std::string inside = colon == std::string::npos ? "" : trimSpace(line.substr(colon + 1));
    // A line without a colon, or with a blank side, fails, and the first bad line ends parsing.
    if (colon == std::string::npos || host.empty() || inside.empty())
      return fail("目录挂载格式错误: " + line + "，请使用 宿主机路径:容器内路径");
    out.push_back(host + ":" + inside);
  }
  return out;
}

Result<std::pair<std::string, std::string>> parseDockerPort(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return fail("empty port");
  // Only a /tcp suffix is removed before splitting.
  if (hasSuffix(t, "/tcp")) t.resize(t.size() - 4);
  // A bare port yields an empty host part: 80 gives ("", 80) and 8080:80 gives (8080, 80). A
  // three-part mapping fails.
  if (t.find(':') == std::string::npos) return std::pair<std::string, std::string>{"", t};
  auto parts = split(t, ":");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return fail("invalid port mapping");
  return std::pair<std::string, std::string>{parts[0], parts[1]};
}

Result<ContainerCreatePlan> containerCreatePlan(const Json& body) {
  constexpr const char* kBadBody = "容器参数格式错误";
  std::string image, name, command, env, ports, mounts;
  bool autoStart = false;
  // A field of the wrong type fails with the generic bad-body message.
  if (!readString(body, "image", image) || !readString(body, "name", name) || !readString(body, "command", command) ||
      !readString(body, "env", env) || !readString(body, "ports", ports) || !readString(body, "mounts", mounts) ||
      !readBool(body, "auto_start", autoStart))
    return fail(kBadBody);
  image = trimSpace(image);
  if (image.empty()) return fail("镜像名称不能为空");
  // An image id ("sha256:…" or a short one) parses as a name with a tag.
  if (!parseDockerImageReference(image)) return fail("镜像名称格式无效");
  std::vector<std::string> envList = splitNonEmptyLines(env);
  auto cmd = splitCommand(command);
  // Mounts are checked before ports, so a bad mount is reported even when the ports are bad too.
  auto binds = parseDockerMounts(mounts);
  if (!binds) return fail(binds.error());
  std::map<std::string, std::vector<std::string>> bindings;  // container port key → host ports
  for (const auto& line : splitNonEmptyLines(ports)) {
    auto p = parseDockerPort(line);
    if (!p) return fail("端口格式错误: " + line + "，请使用 8080:80 或 80/tcp");
    // Host ports are grouped by container port. 8080:80 and 8081:80 both land under 80/tcp, and a
    // bare 80 adds an empty host port.
    bindings[p->second + "/tcp"].push_back(p->first);
  }
  Json exposed = Json::object();
  Json portBindings = Json::object();
  // The map yields sorted keys, so each container port appears once in ExposedPorts with all its
  // host ports in PortBindings.
  for (const auto& [key, hosts] : bindings) {
    exposed[key] = Json::object();
    Json list = Json::array();
    for (const auto& h : hosts) list.push_back(Json{{"HostPort", h}});
    portBindings[key] = std::move(list);
  }
  ContainerCreatePlan plan;
  plan.name = trimSpace(name);
  plan.autoStart = autoStart;
  plan.payload = Json::object();
  plan.payload["Image"] = image;
  plan.payload["Env"] = envList;
  // A blank command sends null, so the image's own command is used.
  plan.payload["Cmd"] = cmd ? Json(*cmd) : Json(nullptr);
  plan.payload["ExposedPorts"] = std::move(exposed);
  Json hostConfig = Json::object();
  hostConfig["PortBindings"] = std::move(portBindings);
  hostConfig["Binds"] = *binds;
  plan.payload["HostConfig"] = std::move(hostConfig);
  return plan;
}

// Gives the action's text for error messages; unknown actions fall back to a generic text.
std::string dockerContainerActionText(std::string_view action) {
  std::string a = toLower(trimSpace(action));
  if (a == "stop") return "停止容器";
  if (a == "start") return "启动容器";
  if (a == "delete") return "删除容器";
  if (a == "restart") return "重启容器";
  return "操作容器";
}

EngineResult<ContainerInspect> inspectDockerContainer(const Context& ctx, const EngineClient& client,
                                                      std::string_view id) {
  auto rec = decodeReply<ContainerInspect>(
      client.getJSON(ctx, "GET", "/containers/" + http::pathEscape(trimSpace(id)) + "/json"),
      containerInspectFromJSON);
  if (!rec) return rec;
  rec->ID = trimSpace(rec->ID);
  // An inspect reply without an ID becomes an error, so stop and delete are never sent to an empty
  // container path.
  if (rec->ID.empty()) return std::unexpected(EngineError::transport(Error("Docker inspect 未返回稳定的容器 ID")));
  return rec;
}

std::pair<bool, EngineStatus> deleteDockerContainerByInspect(const Context& ctx, const EngineClient& client,
                                                              const ContainerInspect& inspect) {
  std::string id = http::pathEscape(inspect.ID);
  // Only a running container is stopped first, with a 10-second grace period.
  if (inspect.State.Running) {
    auto st = client.request(ctx, "POST", "/containers/" + id + "/stop?t=10");
    // A 304 from stop means the container was already stopped, so deletion goes on.
    if (!st && !(st.error().isAPI() && st.error().status() == 304)) return {false, std::unexpected(st.error())};
  }
  // With force=0 the Engine refuses a container that is still running, and v=0 keeps its anonymous
  // volumes.
  auto del = client.request(ctx, "DELETE", "/containers/" + id + "?force=0&v=0");
  // The first value tells whether a stop was sent; when the stop itself fails, it is false.
  if (!del) return {inspect.State.Running, std::unexpected(del.error())};
  return {inspect.State.Running, {}};
}

// ---------------------------------------------------------------- handlers

void Service::apiDockerContainers(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerClientForRequest(w, r);
  // With no client the handler writes nothing further.
  if (!client) return;
  auto list = listContainers(r.ctx, *client);
  if (!list) return core::jsonError(w, dockerOperationError(list.error(), "读取 Docker 容器列表", ""), 502);
  Json views = Json::array();
  for (const auto& c : *list) views.push_back(dockerContainerViewFromRaw(c).toJSON());
  core::jsonOK(w, Json{{"containers", std::move(views)}});
}

void Service::apiDockerCreateContainer(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  auto body = readJSONObjectBody(r);
  if (!body) return core::jsonError(w, "容器参数格式错误", 400);
  auto plan = containerCreatePlan(*body);
  if (!plan) return core::jsonError(w, plan.error().message(), 400);
  std::string path = "/containers/create";
  if (!plan->name.empty()) path += "?name=" + http::queryEscape(plan->name);
  auto reply = client->getJSON(r.ctx, "POST", path, &plan->payload);
  std::string id;
  Json warnings = nullptr;
  // A null reply is accepted with an empty id and null warnings, while a reply that is not an
  // object is a decode error.
  if (reply && !reply->is_null()) {
    Status decoded = reply->is_object() ? readString(*reply, "Id", id)
                                        : Status(fail("json: cannot unmarshal " + jsonTypeName(*reply) + " into create reply"));
    std::vector<std::string> list;
    bool wasNull = true;
    if (decoded) decoded = readStringList(*reply, "Warnings", list, &wasNull);
    // Decode failures become an Engine error, so they take the same 502 path as transport
    // failures.
    if (!decoded) reply = std::unexpected(EngineError::transport(Error(decoded.error().message(), kDecodeKind)));
    else if (!wasNull) warnings = list;
  }
  if (!reply) return core::jsonError(w, dockerOperationError(reply.error(), "创建 Docker 容器", plan->name), 502);
  // Start is sent only when it was requested and the Engine returned an id. A start failure still
  // reports that the container was created.
  if (plan->autoStart && !id.empty()) {
    auto started = client->request(r.ctx, "POST", "/containers/" + http::pathEscape(id) + "/start");
    if (!started)
      return core::jsonError(w, "容器已创建，但" + dockerOperationError(started.error(), "启动容器", id), 502);
  }
  Json data = Json::object();
  data["id"] = id;
  data["warnings"] = std::move(warnings);
  core::jsonOK(w, data);
}

void Service::apiDockerContainerAction(http::ResponseWriter& w, http::Request& r, std::string_view rawID,
                                       std::string_view rawAction) {
  auto client = dockerActionClientForRequest(w, r);
  if (!client) return;
  std::string id = trimSpace(rawID);
  if (id.empty()) return core::jsonError(w, "容器 ID 不能为空", 400);
  // Slashes around the action are trimmed and case is ignored, so /Stop/ becomes stop.
  std::string action = toLower(trim(rawAction, "/"));
  Context ctx = r.ctx.withTimeout(kActionDeadline);
  if (action == "delete") {
    auto inspect = inspectDockerContainer(ctx, *client, id);
    if (!inspect) return core::jsonError(w, dockerOperationError(inspect.error(), "删除容器", id), 502);
    // The record is saved before anything is deleted, so a save failure leaves the container in
    // place.
    if (auto record = composeProjectRecordFromInspect(*inspect)) {
      // The project stays known after its last container is gone.
      if (auto st = persistComposeProjectRecord(*record); !st)
        return core::jsonError(w, dockerHostFileError(st.error(), "保存 Compose 项目配置", record->Name), 500);
    }
    // The inspected name, without its slash, is used for the reply and the error text.
    std::string name = hasPrefix(inspect->Name, "/") ? inspect->Name.substr(1) : inspect->Name;
    auto [stopped, st] = deleteDockerContainerByInspect(ctx, *client, *inspect);
    if (!st) return core::jsonError(w, dockerOperationError(st.error(), "删除容器", name), 502);
    Json data = Json::object();
    // compose, config and volumes are always false here, because the delete touches only the
    // container and v=0 keeps its volumes.
    data["compose"] = false;
    data["config"] = false;
    data["id"] = inspect->ID;
    data["name"] = name;
    data["ok"] = true;
    data["stopped"] = stopped;
    data["volumes"] = false;
    return core::jsonOK(w, data);
  }
  std::string suffix;
  // Stop and restart give the container 10 seconds before the Engine kills it.
  if (action == "stop") suffix = "/stop?t=10";
  else if (action == "start") suffix = "/start";
  else if (action == "restart") suffix = "/restart?t=10";
  else return core::jsonError(w, "不支持的容器操作", 400);
  // Uses the trimmed id from the request; only delete goes through inspect.
  auto st = client->request(ctx, "POST", "/containers/" + http::pathEscape(id) + suffix);
  if (!st) return core::jsonError(w, dockerOperationError(st.error(), dockerContainerActionText(action), id), 502);
  core::jsonOK(w, Json{{"ok", true}});
}

}  // namespace vorna::docker
