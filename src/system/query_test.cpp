/*
 * Tests the system query helpers against fixed text and against fake nvidia-smi scripts placed in
 * a temporary folder that serves as the only search path. The decoding and parsing tests call pure
 * functions on strings. The detection tests run detectNvidiaSMI with a timeout and that search
 * path, so each result depends only on what the script prints, its exit code or how long it runs.
 * The deadline test also checks that a child started by the tool is gone after the timeout, and
 * that runQuery reports time-outs and failures with their own messages.
 */
#include "system/query.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// A folder holding a fake nvidia-smi, to be used as the search path.
struct FakeTool {
  // Each FakeTool has its own temporary folder, so a test that writes no script gets a search path
  // where nvidia-smi cannot be found.
  TempDir dir{"vorna-fake-tool"};
  void script(const std::string& name, const std::string& body) const {
    // The script gets a shell line and mode 0755 so it can be executed; a failed write stops the
    // test at this assertion.
    ASSERT_TRUE(writeFile(dir.file(name), "#!/bin/sh\n" + body, 0755));
  }
};

TEST(Query, DecodingRules) {
  // A leading UTF-8 byte order mark and surrounding whitespace are stripped, which leaves the
  // payload "[1]".
  EXPECT_EQ(*decodeQueryOutput("\xEF\xBB\xBF  [1]\n"), "[1]");
  // Whitespace-only output and a lone byte order mark both count as no data, not as an empty
  // success.
  EXPECT_EQ(decodeQueryOutput(" \n").error().message(), "系统命令未返回数据");
  EXPECT_EQ(decodeQueryOutput("\xEF\xBB\xBF").error().message(), "系统命令未返回数据");
  // The byte 0xFF never occurs in UTF-8, so this input is rejected with the invalid-data error.
  EXPECT_EQ(decodeQueryOutput("a\xff").error().message(), "系统命令返回了无效的 UTF-8 数据");

  // JSON null and an empty array both decode to zero rows, and a single object counts as one row.
  EXPECT_TRUE(decodeJSONRows("null")->empty());
  EXPECT_TRUE(decodeJSONRows("[]")->empty());
  EXPECT_EQ(decodeJSONRows("{\"a\":1}")->size(), 1u);
  EXPECT_EQ(decodeJSONRows("[{\"a\":1},{\"a\":2}]")->size(), 2u);
  // Scalars, and trailing text after valid JSON, are rejected rather than read as zero rows.
  EXPECT_FALSE(decodeJSONRows("\"text\""));
  EXPECT_FALSE(decodeJSONRows("42"));
  EXPECT_FALSE(decodeJSONRows("[1] x"));
  EXPECT_FALSE(decodeJSONRows(std::string(100, '[') + std::string(100, ']')));  // nesting is bounded
}

TEST(Query, OptionalFigures) {
  // Only plain decimal numbers, including exponent form, become values; placeholders in either
  // case, hex, inf and nan all become nullopt.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"42", 42.0}, {" 4.5 ", 4.5}, {"", std::nullopt}, {"N/A", std::nullopt}, {"n/a", std::nullopt},
      {"[Not Supported]", std::nullopt}, {"[not supported]", std::nullopt}, {"x", std::nullopt},
      {"0x10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e3", 1000.0}};
  for (auto [in, want] : cases) EXPECT_EQ(parseOptionalFloat(in), want) << in;
  // Sizes are read in MiB: 8192 × 1048576 = 8589934592 bytes, and 1.5 × 1048576 = 1572864.
  EXPECT_EQ(parseOptionalBytesMB("8192"), 8589934592u);
  EXPECT_EQ(parseOptionalBytesMB("1.5"), 1572864u);
  EXPECT_EQ(parseOptionalBytesMB("N/A"), std::nullopt);
  // Negative sizes, and sizes too large for uint64_t such as 1e300 MiB, give no value.
  EXPECT_EQ(parseOptionalBytesMB("-1"), std::nullopt);
  EXPECT_EQ(parseOptionalBytesMB("1e300"), std::nullopt);
}

TEST(Query, NvidiaSMIAnswers) {
  // The second line has only four fields and is dropped; the third has a ninth extra field and is
  // kept, with its empty name replaced by a default name.
  auto devices = parseNvidiaSMI("X, N/A, [Not Supported], 8192, 1, 2, 3, 4.5\n, 1, 2, 3\n, 10, 20, 1, 1, 0, 300, 50, extra\n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "X");
  EXPECT_EQ(devices[0].vendor, "NVIDIA");
  EXPECT_EQ(devices[0].status, "available");
  EXPECT_FALSE(devices[0].usagePercent);
  EXPECT_FALSE(devices[0].temperatureC);
  EXPECT_EQ(devices[0].memoryTotal, 8589934592u);
  // memory.used of 1 MiB is 1048576 bytes; the frequency is the seventh field and the power the
  // eighth.
  EXPECT_EQ(devices[0].memoryUsed, 1048576u);
  EXPECT_EQ(devices[0].frequencyMHz, 3.0);
  EXPECT_EQ(devices[0].powerWatts, 4.5);
  EXPECT_EQ(devices[1].name, "NVIDIA GPU");
  EXPECT_EQ(devices[1].usagePercent, 10.0);

  // An empty folder as the search path means nvidia-smi is not found, which gives no devices and
  // the not-detected reason.
  FakeTool none;
  GPUStatus st = detectNvidiaSMI({.timeout = 1500ms, .searchPath = none.dir.path()});
  EXPECT_TRUE(st.devices.empty());
  EXPECT_EQ(st.reason, "未检测到 nvidia-smi，无法读取 NVIDIA GPU 指标");

  FakeTool tool;
  // The arguments are the ones the figures are read in the order of.
  tool.script("nvidia-smi",
              "[ \"$1\" = \"--query-gpu=name,utilization.gpu,temperature.gpu,memory.total,memory.used,memory.free,"
              "clocks.current.graphics,power.draw\" ] && [ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 9\n"
              "echo 'X, N/A, [Not Supported], 8192, 1, 2, 3, 4.5'\necho warning >&2\n");
  // The script exits 9 unless both arguments match exactly, so a device here proves the argument
  // order; its stderr line does not stop the row from being read.
  st = detectNvidiaSMI({.timeout = 5s, .searchPath = tool.dir.path()});
  ASSERT_EQ(st.devices.size(), 1u) << st.reason;
  EXPECT_EQ(st.devices[0].memoryTotal, 8589934592u);
  EXPECT_EQ(st.reason, "");

  FakeTool empty;
  // A tool that exits 0 with no output gives the no-GPU reason rather than an error.
  empty.script("nvidia-smi", "exit 0\n");
  EXPECT_EQ(detectNvidiaSMI({.timeout = 5s, .searchPath = empty.dir.path()}).reason, "nvidia-smi 未检测到 GPU 设备");
  FakeTool broken;
  // A non-zero exit with only stderr output gives the no-usable-metrics reason.
  broken.script("nvidia-smi", "echo 'NVIDIA-SMI has failed' >&2; exit 9\n");
  EXPECT_EQ(detectNvidiaSMI({.timeout = 5s, .searchPath = broken.dir.path()}).reason, "nvidia-smi 未返回可用 GPU 指标");
}

TEST(Query, ADeadlineKillsTheToolAndItsChildren) {
  FakeTool tool;
  // The script starts a background sleep, writes its pid to a file, then sleeps in the foreground,
  // so the deadline has to end both processes.
  tool.script("nvidia-smi", "sleep 60 &\necho $! > " + tool.dir.file("child") + "\nsleep 60\n");
  auto started = std::chrono::steady_clock::now();
  GPUStatus st = detectNvidiaSMI({.timeout = 300ms, .searchPath = tool.dir.path()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a bound against a hang only
  // The deadline gives the read-timeout reason rather than a plain empty device list.
  EXPECT_EQ(st.reason, "nvidia-smi 读取超时");
  std::string pid = tool.dir.read("child");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Killed and reaped by init: kill(0) fails once the process is gone. A
  // zombie waiting for its reaper still counts, so look at its state too.
  bool gone = false;
  // Polls up to 200 × 10 ms = 2 s; a missing /proc entry, or the state Z after the command name,
  // counts as gone.
  for (int i = 0; i < 200 && !gone; i++) {
    auto stat = readFile("/proc/" + pid + "/stat");
    gone = !stat || stat->find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the tool's child still runs";

  // A 100 ms limit on a 5 s sleep must fail with kErrQueryTimeout.
  QuerySpec q;
  q.program = "sh";
  q.args = {"-c", "sleep 5"};
  q.timeout = 100ms;
  auto r = runQuery(q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrQueryTimeout));
  EXPECT_EQ(r.error().message(), "系统命令查询超时");
  q.args = {"-c", "echo partial; echo 'bad thing' >&2; exit 3"};
  q.timeout = 5s;
  r = runQuery(q);
  ASSERT_FALSE(r);
  // The failure message joins the prefix, the stderr text without its newline and the exit status;
  // stdout printed before the failure is not returned.
  EXPECT_EQ(r.error().message(), "系统命令执行失败: bad thing: exit status 3");
}

TEST(Query, LsblkRows) {
  // A byte order mark is accepted, trailing spaces in the model are trimmed, null fields become
  // empty strings, and the entry with an empty name is skipped, so three entries give two rows.
  auto rows = parseLsblk(
      "\xEF\xBB\xBF{\"blockdevices\": [{\"name\":\"sda\", \"model\":\"Disk  \", \"serial\":\"S1\"},"
      "{\"name\":\"vda\", \"model\":null, \"serial\":null}, {\"name\":\"\"}]}");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].first, "sda");
  EXPECT_EQ((*rows)[0].second.model, "Disk");
  EXPECT_EQ((*rows)[1].second.serial, "");
  // blockdevices may also be one object (one row) or null (no rows); a number or empty input is an
  // error.
  auto one = parseLsblk("{\"blockdevices\": {\"name\":\"sdb\"}}");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_TRUE(parseLsblk("{\"blockdevices\": null}")->empty());
  EXPECT_FALSE(parseLsblk("{\"blockdevices\": 3}"));
  EXPECT_FALSE(parseLsblk(""));
}

}  // namespace
}  // namespace vorna::system
