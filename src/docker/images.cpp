/*
 * Builds the browser's JSON for images and networks, and serves Service's image and network
 * routes. Each route obtains an engine client, returning early when there is none. It then calls
 * the engine, maps engine failures to 502 through dockerOperationError, and answers bad input with
 * 400. Image deletes go through dockerImageDeleteTarget, which prefers a validated tag reference
 * over the raw ID. The chosen target is path-escaped before the DELETE.
 */
#include "docker/images.h"

#include <chrono>

#include "base/strings.h"
#include "core/reply.h"
#include "docker/errors.h"
#include "docker/image_ref.h"
#include "docker/json_decode.h"
#include "docker/pulls.h"
#include "docker/service.h"
#include "docker/time_text.h"
#include "http/url.h"

namespace vorna::docker {

Json dockerImageViewJSON(const ImageRaw& raw) {
  Json j = Json::object();
  j["id"] = raw.ID;
  j["tags"] = raw.RepoTags.empty() ? std::vector<std::string>{"<none>:<none>"} : raw.RepoTags;
  if (!raw.RepoDigests.empty()) j["repo_digests"] = raw.RepoDigests;
  // Created is Unix seconds; 0 renders as "1970-01-01T00:00:00Z".
  j["created"] = rfc3339UTC(raw.Created);
  j["created_unix"] = raw.Created;
  j["size"] = raw.Size;
  j["containers"] = raw.Containers;
  j["dangling"] = raw.RepoTags.empty();
  return j;
}

Json dockerNetworkViewJSON(const NetworkRaw& raw) {
  Json names = Json::array();
  for (const auto& [key, ep] : raw.Containers) {
    // Unnamed endpoints are skipped and so not counted in container_count.
    if (ep.Name.empty()) continue;
    names.push_back(hasPrefix(ep.Name, "/") ? ep.Name.substr(1) : ep.Name);
  }
  Json j = Json::object();
  j["id"] = raw.ID;
  j["name"] = raw.Name;
  j["driver"] = raw.Driver;
  j["scope"] = raw.Scope;
  j["internal"] = raw.Internal;
  j["attachable"] = raw.Attachable;
  j["ingress"] = raw.Ingress;
  j["container_count"] = names.size();
  j["containers"] = std::move(names);
  return j;
}

Result<std::string> normalizeDockerImageDeleteReference(std::string_view reference) {
  std::string ref = trimSpace(reference);
  if (ref.empty()) return fail("标签不能为空");
  // The length is checked after trimming: 255 characters pass and 256 fail.
  if (ref.size() >= 256) return fail("标签过长");
  // Blanks, line ends, "?" and "#" are refused before any parsing.
  if (ref.find_first_of(" \t\r\n?#") != std::string::npos) return fail("标签包含无效字符");
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  std::string repository = ref;
  // The colon splits off a tag only after the last "/", so "localhost:5000/team/app" stays a whole
  // repository while "nginx:1.25" splits.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    if (!matchesImageTag(ref.substr(colon + 1))) return fail("标签格式无效");
    repository = ref.substr(0, colon);
  }
  // Both checks must pass. "nginx@sha256:0123" fails here because "@" is not allowed in a name.
  if (!matchesImageRepository(repository) || !dockerImageNameValid(repository)) return fail("镜像名称格式无效");
  return ref;
}

Result<ImageDeleteTarget> dockerImageDeleteTarget(std::string_view rawID, std::string_view rawReference) {
  std::string id = trimSpace(rawID);
  std::string reference = trimSpace(rawReference);
  if (!reference.empty()) {
    auto ref = normalizeDockerImageDeleteReference(reference);
    // The reason is prefixed, so the message reads as a whole 400 message.
    if (!ref) return fail("镜像标签无效：" + ref.error().message());
    return ImageDeleteTarget{*ref, "镜像标签"};
  }
  // The id is only trimmed; it is used only when the reference is blank.
  if (!id.empty()) return ImageDeleteTarget{id, "镜像"};
  return fail("镜像 ID 或标签不能为空");
}

// ---------------------------------------------------------------- routes

void Service::apiDockerImages(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  auto list = listImages(r.ctx, *client);
  if (!list) return core::jsonError(w, dockerOperationError(list.error(), "读取 Docker 镜像列表", ""), 502);
  // The engine reports -1 when it did not count an image's containers; the
  // window decides "in use" (and refuses a delete) by this number, so such
  // counts come from the container list, as the overview counts them.
  auto containers = listContainers(r.ctx, *client);
  Json images = Json::array();
  // Each image is copied, so rewriting Containers leaves the listed records untouched.
  for (auto img : *list) {
    if (img.Containers <= 0 && containers) {
      img.Containers = 0;
      for (const auto& c : *containers)
        if (!c.ImageID.empty() && c.ImageID == img.ID) img.Containers++;
    }
    images.push_back(dockerImageViewJSON(img));
  }
  core::jsonOK(w, Json{{"images", std::move(images)}});
}

void Service::apiDockerDeleteImage(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerActionClientForRequest(w, r);
  if (!client) return;
  auto body = readJSONObjectBody(r);
  std::string id, reference;
  bool force = false;
  // Absent fields keep their defaults, so "{}" passes this check and fails later with the empty
  // ID-or-tag message.
  if (!body || !readString(*body, "id", id) || !readString(*body, "reference", reference) ||
      !readBool(*body, "force", force))
    return core::jsonError(w, "镜像删除参数格式错误", 400);
  auto target = dockerImageDeleteTarget(id, reference);
  if (!target) return core::jsonError(w, target.error().message(), 400);
  // Escaping keeps a reference such as "team/app:1.0" as one path segment ("team%2Fapp:1.0").
  std::string path = "/images/" + http::pathEscape(target->target);
  if (force) path += "?force=1";
  // Deletes get up to 120 seconds, separate from whatever limit the request context carries.
  Context ctx = r.ctx.withTimeout(std::chrono::seconds(120));
  auto st = client->request(ctx, "DELETE", path);
  if (!st) return core::jsonError(w, dockerOperationError(st.error(), "删除" + target->label, target->target), 502);
  Json data = Json::object();
  data["forced"] = force;
  data["ok"] = true;
  // The trimmed reference is echoed back, which is empty for a delete by ID.
  data["reference"] = trimSpace(reference);
  data["target"] = target->target;
  core::jsonOK(w, data);
}

void Service::apiDockerNetworks(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  auto list = listNetworks(r.ctx, *client);
  if (!list) return core::jsonError(w, dockerOperationError(list.error(), "读取 Docker 网络", ""), 502);
  Json networks = Json::array();
  for (const auto& n : *list) networks.push_back(dockerNetworkViewJSON(n));
  core::jsonOK(w, Json{{"networks", std::move(networks)}});
}

void Service::apiDockerCreateNetwork(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  auto body = readJSONObjectBody(r);
  std::string name, driver;
  bool internal = false, attachable = false;
  if (!body || !readString(*body, "name", name) || !readString(*body, "driver", driver) ||
      !readBool(*body, "internal", internal) || !readBool(*body, "attachable", attachable))
    return core::jsonError(w, "网络参数格式错误", 400);
  name = trimSpace(name);
  if (name.empty()) return core::jsonError(w, "网络名称不能为空", 400);
  // The name is trimmed but the driver is not; an empty driver becomes "bridge".
  if (driver.empty()) driver = "bridge";
  Json payload = Json::object();
  payload["Name"] = name;
  payload["Driver"] = driver;
  payload["Internal"] = internal;
  payload["Attachable"] = attachable;
  payload["CheckDuplicate"] = true;
  auto reply = client->getJSON(r.ctx, "POST", "/networks/create", &payload);
  std::string newID, warning;
  // A null reply counts as success with an empty id. A non-object reply, or an Id or Warning field
  // that fails to read, becomes a decode error.
  if (reply && !reply->is_null()) {
    Status decoded = reply->is_object() ? readString(*reply, "Id", newID)
                                        : Status(fail("json: cannot unmarshal " + jsonTypeName(*reply) + " into network reply"));
    if (decoded) decoded = readString(*reply, "Warning", warning);
    // The decode failure is rewrapped as a transport error of kDecodeKind, so it takes the same
    // 502 path as engine failures.
    if (!decoded) reply = std::unexpected(EngineError::transport(Error(decoded.error().message(), kDecodeKind)));
  }
  if (!reply) return core::jsonError(w, dockerOperationError(reply.error(), "创建 Docker 网络", name), 502);
  core::jsonOK(w, Json{{"id", newID}, {"warning", warning}});
}

void Service::apiDockerDeleteNetwork(http::ResponseWriter& w, http::Request& r) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  auto body = readJSONObjectBody(r);
  std::string id;
  // Malformed bodies, a missing id and a blank id all share this one message.
  if (!body || !readString(*body, "id", id) || trimSpace(id).empty())
    return core::jsonError(w, "网络 ID 不能为空", 400);
  id = trimSpace(id);
  auto st = client->request(r.ctx, "DELETE", "/networks/" + http::pathEscape(id));
  if (!st) return core::jsonError(w, dockerOperationError(st.error(), "删除 Docker 网络", id), 502);
  core::jsonOK(w, Json{{"ok", true}});
}

}  // namespace vorna::docker
