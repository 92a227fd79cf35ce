// Fuzz entry for the Compose file model, the image rewrite and image
// references: the input is a Compose file (the last line, after a NUL, names
// the new image). Parsing must never crash; for every service whose image can
// be placed, the rewrite either refuses and leaves the file byte for byte as
// it was, or changes one stretch of one line, after which the file reads the
// same except for that service's image, which is the new one. The new value,
// in each quoting style, is either refused or reads back exactly. A
// reference that parses holds nothing the engine's grammar refuses, and its
// key parses back to the same reference.
//
// Built as a plain library without main: a fuzzing engine supplies main, and
// the unit tests drive it over a fixed set of random inputs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"
#include "docker/compose_file.h"
#include "docker/image_ref.h"

namespace {

using namespace vorna;
using namespace vorna::docker;

#define check(cond)                                                \
  do {                                                             \
    if (!(cond)) {                                                 \
      std::fprintf(stderr, "compose rewrite: %s failed\n", #cond); \
      std::abort();                                                \
    }                                                              \
  } while (0)

// A folder of this process, removed at exit (its name lives in a plain
// buffer so the exit handler never sees a destroyed string).
char gDir[] = "/tmp/vorna-compose-fuzz-XXXXXX";

const std::string& workDir() {
  static const std::string dir = [] {
    check(::mkdtemp(gDir) != nullptr);
    std::atexit([] {
      std::string file = std::string(gDir) + "/compose.yml";
      ::unlink(file.c_str());
      ::rmdir(gDir);
    });
    return std::string(gDir);
  }();
  return dir;
}

// parse → key → parse gives the same reference; what parses is made of
// what the grammar allows.
void checkReference(std::string_view image) {
  auto ref = parseDockerImageReference(image);
  if (!ref) return;
  for (char c : ref->Raw) check(c > ' ' && c < 0x7F);
  check(!ref->Repository.empty() && ref->Repository.front() != '/' && ref->Repository.back() != '/');
  check(ref->Repository.find("//") == std::string::npos && ref->Repository.find("..") == std::string::npos);
  check(dockerImageTagValid(ref->Tag));
  auto again = parseDockerImageReference(ref->key());
  check(again.has_value());
  check(again->Registry == ref->Registry);
  check(again->Repository == ref->Repository);
  check(again->Display == ref->Display);
  check(again->Digest == ref->Digest);
  if (ref->Digest.empty()) check(again->Tag == ref->Tag);
  check(again->key() == ref->key());
}

// The new value as each style writes it: refused, or read back exactly from
// its place in a file.
void checkReplacement(std::string_view image) {
  const std::pair<const char*, unsigned> olds[] = {{"old", 0}, {"'old'", kYAMLSingleQuoted}, {"\"old\"", kYAMLDoubleQuoted}};
  for (const auto& [token, style] : olds) {
    auto r = composeImageReplacement(token, image, style);
    if (!r || *r == token) continue;
    auto doc = parseComposeDocument("services:\n  web:\n    image: " + *r + " # c\n", "fuzz");
    check(doc.has_value());
    const YAMLNode* value = yamlMappingEntry(yamlMappingEntry(yamlMappingEntry(doc->get(), "services"), "web"), "image");
    check(value != nullptr && value->kind == YAMLKind::kScalar);
    check(value->value == image);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input, image = "registry.example/new:2";
  if (auto nul = input.rfind('\0'); nul != std::string_view::npos && nul + 1 < input.size()) {
    text = input.substr(0, nul);
    image = input.substr(nul + 1);
  }
  checkReference(image);
  checkReplacement(image);
  const std::string path = workDir() + "/compose.yml";
  check(writeFile(path, text, 0644).has_value());
  ComposeProjectRecord rec;
  rec.Name = "fuzz";
  rec.ConfigFiles = {path};
  auto before = composeProjectServiceConfigs(rec);
  (void)composeProjectManagedFiles(rec);
  if (!before) return 0;
  for (const auto& svc : *before) {
    if (!svc.editable()) continue;
    check(writeFile(path, text, 0644).has_value());
    auto r = replaceComposeServiceImage(svc.Name, image, rec);
    auto now = readFile(path);
    check(now.has_value());
    if (!r || *now == text) {
      check(*now == text);
      continue;
    }
    check(r->previous == text);
    // One stretch changed, on the image's line.
    size_t head = 0;
    while (head < now->size() && head < text.size() && (*now)[head] == text[head]) ++head;
    size_t tail = 0;
    while (tail < now->size() - head && tail < text.size() - head &&
           (*now)[now->size() - 1 - tail] == text[text.size() - 1 - tail])
      ++tail;
    std::string_view oldPart = text.substr(head, text.size() - head - tail);
    check(oldPart.find('\n') == std::string_view::npos);
    auto after = composeProjectServiceConfigs(rec);
    check(after.has_value());
    check(after->size() == before->size());
    for (size_t i = 0; i < after->size(); ++i) {
      const auto& a = (*after)[i];
      const auto& b = (*before)[i];
      check(a.Name == b.Name);
      check(a.Build == b.Build);
      check(a.EnvFiles == b.EnvFiles);
      if (a.Name == svc.Name) check(a.Image == trimSpace(image));
      else check(a.Image == b.Image);
    }
  }
  return 0;
}
