// Containers: the list as the browser sees it, creation from the simple
// form, and the parsers and engine operations behind the container actions
// (inspect, delete by inspect record). The route handlers are members of
// Service (service.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "docker/engine_client.h"
#include "docker/records.h"

namespace vorna::docker {

struct ContainerView {
  std::string ID, Name, Image, ImageID, Command, State, Status, Created;
  int64_t CreatedUnix = 0;
  std::vector<std::string> Ports;
  std::string ComposeProject, ComposeService;
  LabelMap Labels;
  Json toJSON() const;
};

std::vector<std::string> dockerPortStrings(const std::vector<PortRaw>& ports);
ContainerView dockerContainerViewFromRaw(const ContainerRaw& raw);

// Lines split at "\n", trimmed, empty ones dropped (an empty list, never none).
std::vector<std::string> splitNonEmptyLines(std::string_view text);
// Pieces between runs of white space; nullopt for a blank command. Quotes
// have no meaning.
std::optional<std::vector<std::string>> splitCommand(std::string_view text);
// One bind "host:container" per line; the error's text is the user message.
Result<std::vector<std::string>> parseDockerMounts(std::string_view text);
// (host port, container port) of "8080:80", "8080:80/tcp" or "80"; the two
// English errors never reach the user.
Result<std::pair<std::string, std::string>> parseDockerPort(std::string_view text);

// The form of POST /docker/containers/create turned into the engine's
// payload; the error's text is the 400 message.
struct ContainerCreatePlan {
  std::string name;  // trimmed
  bool autoStart = false;
  Json payload;
};
Result<ContainerCreatePlan> containerCreatePlan(const Json& body);

// The operation named in messages: 停止容器, 启动容器, 删除容器, 重启容器, else 操作容器.
std::string dockerContainerActionText(std::string_view action);

// GET /containers/{id}/json; an empty Id in the reply fails.
EngineResult<ContainerInspect> inspectDockerContainer(const Context& ctx, const EngineClient& client,
                                                      std::string_view id);
// Stops a running container (10 s grace; "already stopped" is fine), then
// removes it without force, keeping its volumes. Returns whether it ran.
std::pair<bool, EngineStatus> deleteDockerContainerByInspect(const Context& ctx, const EngineClient& client,
                                                              const ContainerInspect& inspect);

}  // namespace vorna::docker
