// A Compose project's files as Docker management reads them: one record per
// service merged over all the project's files, the files that belong to a
// project, and the rewrite of one service's image value that changes the
// bytes of that value only. Stateless: every call reads the files again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"
#include "docker/config_records.h"

namespace vorna::docker {

// Compose files larger than this are not read.
inline constexpr size_t kMaxComposeFileSize = size_t(4) << 20;

struct ComposeEnvFileReference {
  std::string Path;        // as written (trimmed)
  std::string ConfigFile;  // the Compose file that holds it
};

struct ComposeServiceConfig {
  std::string Name;
  std::string Image;
  bool Build = false;
  std::vector<std::string> EnvFiles;
  std::string ConfigFile;
  int ImageLine = 0, ImageCol = 0;
  unsigned ImageStyle = 0;
  std::vector<ComposeEnvFileReference> envFileRefs;

  bool editable() const;
};

// The top mapping of one Compose file.
Result<std::unique_ptr<YAMLNode>> parseComposeDocument(std::string_view bytes, const std::string& path);
const YAMLNode* yamlMappingEntry(const YAMLNode* node, std::string_view key);
std::vector<std::string> composeStringList(const YAMLNode* node);
bool yamlNodeMeaningful(const YAMLNode* node);

// Sorted by name.
Result<std::vector<ComposeServiceConfig>> composeProjectServiceConfigs(const ComposeProjectRecord& record);
Result<std::string> resolveComposeFilePath(std::string_view base, std::string_view path);

struct ManagedFiles {
  std::vector<std::string> paths;  // sorted
  std::optional<Error> error;      // the list may be partial
};
ManagedFiles composeProjectManagedFiles(const ComposeProjectRecord& record);

struct ImageToken {
  size_t start = 0, end = 0;
  std::string text;
};
std::optional<ImageToken> composeImageScalarToken(std::string_view line, int column);
bool composePlainImageValue(std::string_view text);
Result<std::string> composeImageReplacement(std::string_view oldToken, std::string_view newImage, unsigned oldStyle);

struct ImageRewrite {
  std::string path;
  std::string previous;  // the file's bytes before the change
};
// The error comes with the previous bytes when the write itself failed.
Result<ImageRewrite> replaceComposeServiceImage(std::string_view service, std::string_view newImage,
                                                const ComposeProjectRecord& record,
                                                std::string* previousOnWriteFailure = nullptr);

}  // namespace vorna::docker
