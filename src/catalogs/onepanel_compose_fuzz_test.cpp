// Runs the 1Panel Compose fuzz entry over a fixed set of random documents
// built from Compose pieces, so every build exercises it (a fuzzing engine
// explores further): nothing may crash, and accepted output must stay stable.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Declared with C linkage so that this test calls the same entry point a fuzzing engine does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(OnePanelComposeFuzz, AcceptedOutputIsStable) {
  // A fixed seed feeds the same 800 documents on every run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  // Each piece is indented to sit under a service. The pieces mix valid keys with variables in
  // keys, values and paths, merge keys, and keys that the normaliser refuses.
  const std::vector<std::string> service = {
      "    ports: [\"8080:80\"]\n", "    expose: [3000]\n", "    ports:\n      - ${PORT}:80\n",
      "    ports:\n      - target: 80\n        protocol: tcp\n", "    volumes: [\"./data:/data\"]\n",
      "    volumes: [\"${VORNA_DATA_DIR}/a:/a\", \"v:/v\"]\n", "    volumes:\n      - source: ${SRC}\n        target: /s\n",
      "    environment:\n      A: ${A:-x}\n      B: $$B\n      C: ${VORNA_PORT}\n", "    environment: [\"X=${FORM}\"]\n",
      "    restart: always\n", "    container_name: ${NAME}\n", "    network_mode: bridge\n", "    privileged: ${P}\n",
      "    security_opt: [no-new-privileges]\n", "    <<: *base\n", "    labels: {a: \"1\"}\n", "    x-extra: 1\n",
      "    command: ${CMD}\n", "    ${KEY}: value\n", "    user: \"1000\"\n", "    volumes: [\"${D}:/d\"]\n"};
  const std::vector<std::string> top = {"x-base: &base\n  image: busybox\n", "name: app\n", "networks:\n  n:\n    external: true\n",
                                        "volumes:\n  v:\n", "configs: {}\n", "additionalProperties: {key: a}\n",
                                        "volumes:\n  v:\n    name: x\n"};
  // Each line is KEY=value, and the values include runtime names, "$$" escapes, a lone "$" and an
  // unterminated "${X".
  const std::vector<std::string> forms = {"PORT=8080", "SRC=./x", "SRC=/etc", "FORM=${VORNA_BASE_PATH:-1}", "P=false",
                                          "NAME=n", "CMD=run $$X", "KEY=tty", "KEY=privileged", "D=${VORNA_DATA_DIR}",
                                          "A=${VORNA_APP_ID}", "FORM=$", "D=.", "CMD=${X"};
  // One default goes at the end, including the malformed "{" and an empty one.
  const std::vector<std::string> defaults = {"8080", "\"a\"", "1e3", "[1]", "null", "true", "{", ""};
  // Each input is a Compose document, "\n--\n", the form lines, "\n--\n" and one default.
  for (int round = 0; round < 800; round++) {
    std::string input;
    if (rng() % 2) input += top[rng() % top.size()];
    input += "services:\n  web:\n    image: nginx\n";
    for (size_t i = 0, n = rng() % 5; i < n; i++) input += service[rng() % service.size()];
    if (rng() % 3 == 0) {
      input += "  db:\n    image: postgres\n";
      for (size_t i = 0, n = rng() % 3; i < n; i++) input += service[rng() % service.size()];
    }
    for (size_t i = 0, n = rng() % 2; i < n; i++) input += top[rng() % top.size()];
    // In about one round in ten, one byte is replaced with a random ASCII character, which can
    // break the YAML.
    if (rng() % 10 == 0 && !input.empty()) input[rng() % input.size()] = char(rng() % 128);
    input += "\n--\n";
    for (size_t i = 0, n = rng() % 4; i < n; i++) input += forms[rng() % forms.size()] + "\n";
    input += "\n--\n" + defaults[rng() % defaults.size()];
    // The return value is ignored; a round passes as long as the call returns.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
