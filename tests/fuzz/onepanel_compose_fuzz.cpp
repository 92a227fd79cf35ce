// 1Panel catalogue bytes from outside: a Compose file and, after a "\n--\n",
// install form values (one KEY=value a line), then a form default. The
// normaliser must never crash; what it accepts parses, gives every service
// `restart: "no"`, publishes one port, and reads back through the
// normaliser, after which its output no longer changes.
#include "base/yaml.h"
#include "catalogs/onepanel_compose_normalizer.h"
#include "catalogs/onepanel_form_values.h"
#include "fuzz_input.h"

namespace {

using namespace vorna;
using namespace vorna::catalogs::onepanel;

const YAMLNode* fuzzMappingValue(const YAMLNode* n, std::string_view key) {
  if (!n || n->kind != YAMLKind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2)
    if (n->children[i]->value == key) return n->children[i + 1].get();
  return nullptr;
}

FormValues fuzzForm(std::string_view text) {
  FormValues form;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (size_t eq = line.find('='); eq != std::string_view::npos)
      form[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return form;
}

void checkOutput(const NormalizedCompose& n) {
  VORNA_FUZZ_CHECK(n.containerPort >= 1 && n.containerPort <= 65535);
  VORNA_FUZZ_CHECK(n.openPath == "/");
  auto doc = parseYAML(n.compose);
  VORNA_FUZZ_CHECK(doc.has_value() && !(*doc)->children.empty());
  const YAMLNode* services = fuzzMappingValue((*doc)->children[0].get(), "services");
  VORNA_FUZZ_CHECK(services && services->kind == YAMLKind::kMapping);
  size_t published = 0;
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const YAMLNode* restart = fuzzMappingValue(services->children[i + 1].get(), "restart");
    VORNA_FUZZ_CHECK(restart && restart->value == "no");
    if (fuzzMappingValue(services->children[i + 1].get(), "ports")) published++;
    VORNA_FUZZ_CHECK(!fuzzMappingValue(services->children[i + 1].get(), "container_name"));
  }
  VORNA_FUZZ_CHECK(published == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = vorna::fuzz::parts(vorna::fuzz::asText(data, size), 3);
  FormValues form = parts.size() > 1 ? fuzzForm(parts[1]) : FormValues{};
  if (parts.size() > 2) (void)formDefault(parts[2]);
  auto first = NormalizeCompose(parts[0], form);
  if (!first) return 0;
  checkOutput(*first);
  // A form value may bring a runtime reference with a fallback, which the
  // next pass resolves; from then on the output is a fixed point.
  auto second = NormalizeCompose(first->compose, {});
  if (form.empty()) VORNA_FUZZ_CHECK(second.has_value() && second->compose == first->compose);
  if (!second) return 0;
  checkOutput(*second);
  auto third = NormalizeCompose(second->compose, {});
  VORNA_FUZZ_CHECK(third.has_value() && third->compose == second->compose);
  return 0;
}
