/*
 * Runs SystemServicesAPI against FakeServiceManager, an in-memory backend whose records each test
 * sets and whose submitted operations are logged. A fixture builds one API per test with 2 s
 * budgets and a 5 ms poll; requests go straight into the three handlers, and responses are checked
 * as parsed JSON. The tests cover the list summary and view shape, capability reasons, id and body
 * validation, actions that need no backend, conflicts, confirmed and unconfirmed actions, the
 * guarded restart, per-service gating and error mapping. An empty operation log is how a test
 * shows that a request reached no submitting backend call.
 */
#include "system/services.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/request.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// Builds a manageable record with ID and Name equal, Status and RawStatus equal, the same for the
// start type, and the three start types that set-startup accepts, so only the field a test changes
// decides the outcome.
SystemServiceRecord serviceRecord(std::string id, std::string status, std::string startup = "manual") {
  SystemServiceRecord r;
  r.ID = r.Name = std::move(id);
  r.Status = r.RawStatus = std::move(status);
  r.StartupType = r.RawStartupType = std::move(startup);
  r.ManagementAvailable = true;
  r.StartupTypes = {"automatic", "manual", "disabled"};
  return r;
}

// A backend whose records a test sets; every submitted operation is logged.
// Hooks decide what an operation does to the record (by default: what the
// real service would do at once).
class FakeServiceManager final : public SystemServiceManager {
 public:
  // Guards records and calls; hooks that edit records take it themselves, which is why submit
  // releases it before calling a hook.
  std::mutex mu;
  std::map<std::string, SystemServiceRecord> records;
  std::vector<std::string> calls;
  // When set, it replaces the default effect and its Status becomes the operation's result; the
  // call is still logged first.
  std::function<Status(const Context&, const std::string& op, const std::string& id)> hook;
  // Counts List calls that got past the context check.
  std::atomic<int> lists{0};
  // Get waits for the end of its context (a backend still answering when
  // the budget runs out).
  std::atomic<bool> getOutlastsBudget{false};

  void put(SystemServiceRecord r) {
    std::lock_guard lk(mu);
    records[r.ID] = std::move(r);
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Context end is checked before the lookup, so an expired budget yields the context's own error
  // rather than not-found. Ids are exact map keys, so lookups are case-sensitive.
  Result<SystemServiceRecord> Get(const Context& ctx, const std::string& id) override {
    // Polls in 10 ms steps until the context is done, then falls through to return its error.
    if (getOutlastsBudget)
      while (!ctx.waitFor(std::chrono::milliseconds(10))) {
      }
    if (ctx.done()) return fail(*ctx.err());
    std::lock_guard lk(mu);
    auto it = records.find(id);
    if (it == records.end()) return fail(systemServiceError(kErrServiceNotFound));
    return it->second;
  }
  Result<std::vector<SystemServiceRecord>> List(const Context& ctx) override {
    if (ctx.done()) return fail(*ctx.err());
    lists++;
    std::lock_guard lk(mu);
    std::vector<SystemServiceRecord> out;
    for (auto& [_, r] : records) out.push_back(r);
    return out;
  }
  std::string Platform() const override { return "linux"; }
  // Routes restart through the real restartSystemServiceSafely with a 5 ms poll, so a restart logs
  // a "stop" and, only after the stop is confirmed through Get, a "start".
  Status Restart(const Context& ctx, const std::string& id) override {
    return restartSystemServiceSafely(ctx, *this, id, 5ms);
  }
  // Logs "set-startup <type> <id>"; the effect captures type by reference, which holds because
  // submit runs it before returning.
  Status SetStartup(const Context& ctx, const std::string& id, const std::string& type) override {
    return submit(ctx, "set-startup " + type, id, [&](SystemServiceRecord& r) { r.StartupType = type; });
  }
  Status Start(const Context& ctx, const std::string& id) override {
    return submit(ctx, "start", id, [](SystemServiceRecord& r) { r.Status = "running"; });
  }
  Status Stop(const Context& ctx, const std::string& id) override {
    return submit(ctx, "stop", id, [](SystemServiceRecord& r) { r.Status = "stopped"; });
  }

 private:
  // Logs before anything else, so an operation whose hook blocks or fails still appears. The
  // default effect uses records[id], which would create an empty record for an unknown id.
  Status submit(const Context& ctx, const std::string& op, const std::string& id,
                const std::function<void(SystemServiceRecord&)>& effect) {
    {
      std::lock_guard lk(mu);
      calls.push_back(op + " " + id);
    }
    if (hook) return hook(ctx, op, id);
    std::lock_guard lk(mu);
    effect(records[id]);
    return {};
  }
};

// Budgets are short so that timeout tests finish quickly; the 5 ms poll lets confirmations land
// well inside them.
struct ServicesFixture {
  std::shared_ptr<FakeServiceManager> manager = std::make_shared<FakeServiceManager>();
  SystemServicesOptions opts{.listBudget = 2s, .detailBudget = 2s, .actionBudget = 2s, .poll = 5ms, .now = systemNow()};
  std::unique_ptr<SystemServicesAPI> api;

  explicit ServicesFixture(std::chrono::milliseconds actionBudget = 2s) {
    // Set before the API is built, since the API receives opts by value and later changes to the
    // fixture would not reach it.
    opts.actionBudget = actionBudget;
    api = std::make_unique<SystemServicesAPI>(manager, opts);
  }

  testkit::ResponseRecorder action(const std::string& body) {
    testkit::ResponseRecorder w;
    http::Request r = testkit::request("POST", "/@admin/api/system/services/action")
                          .body(body, "application/json")
                          .build();
    api->apiSystemServiceAction(w, r);
    return w;
  }
  // Serialises a Json body; the string overload lets tests send malformed or oversized text.
  testkit::ResponseRecorder action(const Json& body) { return action(body.dump()); }
  testkit::ResponseRecorder get(const std::string& target, bool detail) {
    testkit::ResponseRecorder w;
    http::Request r = testkit::request("GET", target).build();
    // detail selects the detail handler, otherwise the list handler.
    detail ? api->apiSystemServiceDetail(w, r) : api->apiSystemServices(w, r);
    return w;
  }
};

Json serviceBody(const testkit::ResponseRecorder& w) { return Json::parse(w.body); }
std::string serviceMsg(const testkit::ResponseRecorder& w) { return serviceBody(w).value("msg", ""); }

// The counts overlap: 3+1+1+2+1 is 8 for 7 services, so at least one service falls in two buckets.
// boot_enabled is 2, matching the two records with an "automatic" or "automatic-delayed" start
// type. Limitations are merged across services: " note " is trimmed, "" dropped and the second
// "note" skipped, giving ["note","other"]. All views share one time text with generated_at.
TEST(SystemServices, ListSummaryCountsEachStatusWord) {
  ServicesFixture f;
  f.manager->put(serviceRecord("a.service", "running", "automatic"));
  f.manager->put(serviceRecord("b.service", "paused"));
  f.manager->put(serviceRecord("c.service", "failed"));
  f.manager->put(serviceRecord("d.service", "unknown", "automatic-delayed"));
  f.manager->put(serviceRecord("e.service", "stopped", "disabled"));
  f.manager->put(serviceRecord("f.service", "weird"));
  auto rec = serviceRecord("g.service", "starting");
  rec.Limitations = {" note ", "", "note", "other"};
  f.manager->put(rec);
  auto w = f.get("/@admin/api/system/services", false);
  ASSERT_EQ(w.code, 200) << w.body;
  Json d = serviceBody(w)["data"];
  EXPECT_EQ(d["platform"], "linux");
  EXPECT_EQ(d["summary"], Json::parse(R"({"total":7,"running":3,"stopped":1,"failed":1,"abnormal":2,
                                         "boot_enabled":2,"unknown":1})"));
  ASSERT_EQ(d["services"].size(), 7u);
  EXPECT_EQ(d["limitations"], Json::parse(R"(["note","other"])"));
  for (const auto& v : d["services"]) EXPECT_EQ(v["last_updated"], d["generated_at"]);
}

// With no services, the arrays are empty arrays rather than null, and every summary count is 0.
TEST(SystemServices, EmptyListHasEmptyArrays) {
  ServicesFixture f;
  Json d = serviceBody(f.get("/@admin/api/system/services", false))["data"];
  EXPECT_EQ(d["services"], Json::array());
  EXPECT_EQ(d["limitations"], Json::array());
  for (auto& [k, v] : d["summary"].items()) EXPECT_EQ(v, 0) << k;
}

// Name falls back to ID and display_name to a trimmed Name; an empty platform gives "windows"; a
// PID of 0 becomes null. In a single view, empty lists are null rather than []. The key order is
// fixed: 22 keys from "id" to "limitations".
TEST(SystemServices, ViewFallbacksAndNulls) {
  SystemServiceRecord r;
  r.ID = "x.service";
  r.PID = 0;
  Json v = systemServiceViewFromRecord("T", r, "");
  EXPECT_EQ(v["name"], "x.service");
  EXPECT_EQ(v["display_name"], "x.service");
  EXPECT_EQ(v["platform"], "windows");
  EXPECT_TRUE(v["pid"].is_null());
  EXPECT_TRUE(v["dependencies"].is_null());
  EXPECT_TRUE(v["limitations"].is_null());
  for (auto k : {"source", "status", "raw_status", "startup_type", "raw_startup_type"}) EXPECT_EQ(v[k], "unknown") << k;
  r.Name = " name ";
  r.PID = 42;
  r.Dependencies = {"a"};
  v = systemServiceViewFromRecord("T", r, "linux");
  EXPECT_EQ(v["display_name"], "name");
  EXPECT_EQ(v["pid"], 42);
  EXPECT_EQ(v["dependencies"], Json::parse(R"(["a"])"));
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "limitations");
  EXPECT_EQ(keys.size(), 22u);
}

// A running service with a disabled start type may stop but not restart; an allowed action has no
// "reason" key at all. Without ManagementAvailable, all four actions share one reason, while logs
// keep their own because LogsAvailable defaults to false.
TEST(SystemServices, Capabilities) {
  auto run = serviceRecord("a", "running", "disabled");
  Json c = systemServiceCapabilities(run);
  EXPECT_FALSE(c["restart"]["available"]);
  EXPECT_EQ(c["restart"]["reason"], "服务启动类型已禁用，请先修改启动类型");
  EXPECT_TRUE(c["stop"]["available"]);
  EXPECT_FALSE(c["stop"].contains("reason"));
  EXPECT_EQ(c["startup_types"], Json::parse(R"(["automatic","manual","disabled"])"));
  EXPECT_EQ(systemServiceCapabilities(serviceRecord("b", "starting"))["start"]["reason"], "只有已停止或异常状态的服务可以启动");
  EXPECT_EQ(systemServiceCapabilities(serviceRecord("b", "stopped", "disabled"))["start"]["reason"],
            "服务启动类型已禁用，请先修改启动类型");
  auto blocked = serviceRecord("c", "stopped");
  blocked.SetStartupBlocked = true;
  blocked.SetStartupReason = "static";
  EXPECT_EQ(systemServiceCapabilities(blocked)["set_startup"]["reason"], "static");
  auto off = serviceRecord("d", "running");
  off.ManagementAvailable = false;
  for (auto k : {"start", "stop", "restart", "set_startup"})
    EXPECT_EQ(systemServiceCapabilities(off)[k]["reason"], "当前服务不允许管理操作") << k;
  EXPECT_EQ(systemServiceCapabilities(off)["logs"]["reason"], "当前版本未开放服务日志读取");
}

// Ids are percent-decoded and then checked: "%20%20" trims to nothing, and %09 and %7F are control
// bytes, so all three give 400. 1025 bytes is over the limit, while 1015 + 8 = 1023 bytes is
// accepted. An unknown but valid id reaches the backend and gets 404.
TEST(SystemServices, DetailChecksTheID) {
  ServicesFixture f;
  f.manager->put(serviceRecord(std::string(1015, 'a') + ".service", "running"));
  struct Case {
    std::string id;
    int status;
  } cases[] = {
      {"%20%20", 400}, {std::string(1025, 'a'), 400}, {"a%09b", 400}, {"a%7Fb", 400}, {"nope.service", 404},
      {std::string(1015, 'a') + ".service", 200},
  };
  for (const auto& c : cases) {
    auto w = f.get("/@admin/api/system/services/detail?id=" + c.id, true);
    EXPECT_EQ(w.code, c.status) << c.id.substr(0, 20);
    if (c.status == 400) {
      EXPECT_EQ(serviceMsg(w), "服务标识无效");
    } else if (c.status == 404) {
      EXPECT_EQ(serviceMsg(w), "服务不存在或已经被删除");
    }
  }
}

// Bodies are strict: unknown members, trailing values or text, wrong types, non-objects and bodies
// over the size limit all get the generic format message. A null body passes the format check but
// has no id. An uppercase "X.service" passes validation and is not found, because backend lookups
// use the id as given. Nothing is submitted, and every gate taken is removed again.
TEST(SystemServices, ActionRequestChecks) {
  ServicesFixture f;
  f.manager->put(serviceRecord("x.service", "running"));
  struct Case {
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {R"({"id":"x.service","action":"stop","extra":1})", 400, "请求格式无效"},
      {R"({"id":"x.service","action":"stop"} {})", 400, "请求格式无效"},
      {R"({"id":"x.service","action":"stop"} x)", 400, "请求格式无效"},
      {R"({"id":1,"action":"stop"})", 400, "请求格式无效"},
      {R"([1])", 400, "请求格式无效"},
      {R"({"id":"x.service","action":"stop","pad":")" + std::string(4096, 'p') + "\"}", 400, "请求格式无效"},
      {R"({"id":")" + std::string(1025, 'a') + R"(","action":"stop"})", 400, "服务标识无效"},
      {R"({"id":"a\tb","action":"stop"})", 400, "服务标识无效"},
      {R"({"id":"  ","action":"stop"})", 400, "服务标识无效"},
      {R"(null)", 400, "服务标识无效"},
      {R"({"id":"x.service","action":"pause"})", 400, "不支持的服务操作"},
      {R"({"id":"x.service","action":"stop","startup_type":"manual"})", 400, "该操作不接受启动类型参数"},
      {R"({"id":"x.service","action":"set-startup"})", 400, "启动类型无效"},
      {R"({"id":"x.service","action":"set-startup","startup_type":"boot"})", 400, "启动类型无效"},
      {R"({"id":"X.service","action":"stop"})", 404, "服务不存在或已经被删除"},
  };
  for (const auto& c : cases) {
    auto w = f.action(c.body);
    EXPECT_EQ(w.code, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(serviceMsg(w), c.msg) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(f.manager->log().empty());
  EXPECT_EQ(f.api->gateCount(), 0u);
}

// The action text is trimmed and lower-cased (" START " is reported as "start") and the start type
// is compared without case. When the service already matches, the API answers from its own read,
// with submitted false and verified true.
TEST(SystemServices, AlreadyThereAnswersWithoutTheBackend) {
  ServicesFixture f;
  f.manager->put(serviceRecord("run.service", "running", "automatic"));
  f.manager->put(serviceRecord("off.service", "stopped"));
  struct Case {
    Json body;
    std::string msg;
    std::string status;
  } cases[] = {
      {{{"id", "run.service"}, {"action", " START "}}, "服务已经处于运行中状态", "running"},
      {{{"id", "off.service"}, {"action", "stop"}}, "服务已经处于已停止状态", "stopped"},
      {{{"id", "run.service"}, {"action", "set-startup"}, {"startup_type", "Automatic"}}, "服务已经使用该启动类型",
       "running"},
  };
  for (const auto& c : cases) {
    auto w = f.action(c.body);
    ASSERT_EQ(w.code, 200) << w.body;
    Json d = serviceBody(w)["data"];
    EXPECT_EQ(d["submitted"], false);
    EXPECT_EQ(d["verified"], true);
    EXPECT_EQ(d["timed_out"], false);
    EXPECT_EQ(d["message"], c.msg);
    EXPECT_EQ(d["status"], c.status);
    EXPECT_EQ(d["service"]["id"], c.body["id"]);
  }
  EXPECT_EQ(serviceBody(f.action(cases[0].body))["data"]["action"], "start");
  EXPECT_TRUE(f.manager->log().empty());
}

// Each conflict is found from the read record and answered 409 before any submission.
// "automatic-delayed" passes request validation but is refused for this linux backend. A blocked
// set-startup returns the record's own reason as the message.
TEST(SystemServices, ConflictsAreRefused) {
  ServicesFixture f;
  f.manager->put(serviceRecord("off.service", "stopped"));
  f.manager->put(serviceRecord("masked.service", "stopped", "disabled"));
  f.manager->put(serviceRecord("starting.service", "starting"));
  auto blocked = serviceRecord("static.service", "running");
  blocked.SetStartupBlocked = true;
  blocked.SetStartupReason = "静态单元";
  f.manager->put(blocked);
  struct Case {
    Json body;
    std::string msg;
  } cases[] = {
      {{{"id", "off.service"}, {"action", "restart"}}, "只有运行中的服务可以重启"},
      {{{"id", "masked.service"}, {"action", "start"}}, "服务启动类型已禁用，请先修改启动类型"},
      {{{"id", "starting.service"}, {"action", "start"}}, "服务当前状态不允许启动"},
      {{{"id", "starting.service"}, {"action", "stop"}}, "服务当前状态不允许停止"},
      {{{"id", "off.service"}, {"action", "set-startup"}, {"startup_type", "automatic-delayed"}},
       "当前平台不支持该启动类型"},
      {{{"id", "static.service"}, {"action", "set-startup"}, {"startup_type", "manual"}}, "静态单元"},
  };
  for (const auto& c : cases) {
    auto w = f.action(c.body);
    EXPECT_EQ(w.code, 409) << c.body.dump();
    EXPECT_EQ(serviceMsg(w), c.msg) << c.body.dump();
  }
  EXPECT_TRUE(f.manager->log().empty());
}

// Four actions run in turn on one record, each confirmed by a re-read. Set-startup leaves the
// status at "running", and a restart appears in the log as a stop followed by a start.
TEST(SystemServices, ActionsAreConfirmed) {
  ServicesFixture f;
  f.manager->put(serviceRecord("a.service", "running"));
  struct Case {
    Json body;
    std::string msg;
    std::string status;
  } cases[] = {
      {{{"id", "a.service"}, {"action", "restart"}}, "服务已完成重启并确认处于运行中状态", "running"},
      {{{"id", "a.service"}, {"action", "stop"}}, "服务已停止并确认处于已停止状态", "stopped"},
      {{{"id", "a.service"}, {"action", "start"}}, "服务已启动并确认处于运行中状态", "running"},
      {{{"id", "a.service"}, {"action", "set-startup"}, {"startup_type", "disabled"}}, "服务启动类型已修改并重新读取确认",
       "running"},
  };
  for (const auto& c : cases) {
    auto w = f.action(c.body);
    ASSERT_EQ(w.code, 200) << w.body;
    Json d = serviceBody(w)["data"];
    EXPECT_EQ(d["submitted"], true);
    EXPECT_EQ(d["verified"], true);
    EXPECT_EQ(d["timed_out"], false);
    EXPECT_EQ(d["message"], c.msg);
    EXPECT_EQ(d["status"], c.status);
  }
  EXPECT_EQ(f.manager->log(), (std::vector<std::string>{"stop a.service", "start a.service", "stop a.service",
                                                         "start a.service", "set-startup disabled a.service"}));
}

// The hook submits nothing, so the record stays "stopped" for the whole 100 ms budget. The answer
// is still 200, with verified false, timed_out true and the last status read.
TEST(SystemServices, UnconfirmedStartIsNoFailure) {
  ServicesFixture f(100ms);
  f.manager->put(serviceRecord("slow.service", "stopped"));
  f.manager->hook = [](const Context&, const std::string&, const std::string&) { return Status{}; };
  auto w = f.action(Json{{"id", "slow.service"}, {"action", "start"}});
  ASSERT_EQ(w.code, 200) << w.body;
  Json d = serviceBody(w)["data"];
  EXPECT_EQ(d["verified"], false);
  EXPECT_EQ(d["timed_out"], true);
  EXPECT_EQ(d["status"], "stopped");
  EXPECT_EQ(d["message"], "操作请求已提交，但在等待时间内未能确认目标状态");
}

// A stop that leaves "stopping" is never confirmed within 150 ms, and a stop that ends "failed"
// gives its own detail; both answer 409 with a wrapped conflict, and neither logs a start.
TEST(SystemServices, RestartNeverStartsWhatDidNotStop) {
  ServicesFixture f(150ms);
  f.manager->put(serviceRecord("stuck.service", "running"));
  f.manager->put(serviceRecord("broken.service", "running"));
  f.manager->hook = [&](const Context&, const std::string& op, const std::string& id) -> Status {
    std::lock_guard lk(f.manager->mu);
    if (op == "stop") f.manager->records[id].Status = id == "stuck.service" ? "stopping" : "failed";
    return {};
  };
  auto w = f.action(Json{{"id", "stuck.service"}, {"action", "restart"}});
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(serviceMsg(w), "服务当前状态不允许执行该操作: 未能确认服务已停止，已在启动前中止重启");
  w = f.action(Json{{"id", "broken.service"}, {"action", "restart"}});
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(serviceMsg(w), "服务当前状态不允许执行该操作: 服务停止失败，已在启动前中止重启");
  EXPECT_EQ(f.manager->log(), (std::vector<std::string>{"stop stuck.service", "stop broken.service"}));
  // The budget ends while the stop is being confirmed.
  f.manager->put(serviceRecord("slow.service", "running"));
  // With Get blocking until its context ends, the confirmation read cannot finish. The last logged
  // operation is still the stop, so no start followed.
  f.manager->getOutlastsBudget = true;
  w = f.action(Json{{"id", "slow.service"}, {"action", "restart"}});
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(serviceMsg(w), "服务当前状态不允许执行该操作: 未能确认服务已停止，已在启动前中止重启");
  EXPECT_EQ(f.manager->log().back(), "stop slow.service");
}

// The hook holds the first stop of a.service until leave is set; exchange makes only that one call
// block. Waiting on entered ensures the gate is held before the other requests run.
TEST(SystemServices, OneActionAtATimePerService) {
  ServicesFixture f(300ms);
  f.manager->put(serviceRecord("a.service", "running"));
  f.manager->put(serviceRecord("b.service", "running"));
  std::promise<void> entered, leave;
  std::shared_future<void> leaveF = leave.get_future().share();
  std::atomic<bool> first{true};
  f.manager->hook = [&](const Context&, const std::string&, const std::string& id) -> Status {
    if (id == "a.service" && first.exchange(false)) {
      entered.set_value();
      leaveF.wait();
    }
    std::lock_guard lk(f.manager->mu);
    f.manager->records[id].Status = "stopped";
    return {};
  };
  auto holder = std::async(std::launch::async, [&] { return f.action(Json{{"id", "a.service"}, {"action", "stop"}}); });
  entered.get_future().wait();
  // Another service is not held up; the same one (in another letter case)
  // waits for the gate until its budget ends.
  EXPECT_EQ(f.action(Json{{"id", "b.service"}, {"action", "stop"}}).code, 200);
  // Trimming and lower-casing map "A.SERVICE " onto the held gate, so it waits its full 300 ms
  // budget and gets 504 with the timeout text.
  auto w = f.action(Json{{"id", "A.SERVICE "}, {"action", "stop"}});
  EXPECT_EQ(w.code, 504);
  EXPECT_EQ(serviceMsg(w), "系统服务管理器响应超时");
  leave.set_value();
  EXPECT_EQ(holder.get().code, 200);
  // Once the holder returns, neither request leaves a gate behind.
  EXPECT_EQ(f.api->gateCount(), 0u);
}

// For not-found and permission errors only the condition text is shown and the backend detail is
// dropped. A conflict gets its trimmed detail appended, or nothing if the detail is blank. A
// wrapped deadline gives 504. Any other error answers 500 with its trimmed message, falling back
// to a fixed text when the message is empty.
TEST(SystemServices, ErrorMapping) {
  struct Case {
    Error err;
    int status;
    std::string msg;
  } cases[] = {
      {systemServiceWrappedError(kErrServiceNotFound, "Unit x not found."), 404, "服务不存在或已经被删除"},
      {systemServiceWrappedError(kErrServicePermission, "Access denied"), 403, "当前权限不足，无法管理该服务"},
      {systemServiceError(kErrServiceUnsupported), 501, "当前平台不支持该服务操作"},
      {systemServiceWrappedError(kErrServiceConflict, " busy "), 409, "服务当前状态不允许执行该操作: busy"},
      {systemServiceWrappedError(kErrServiceConflict, "  "), 409, "服务当前状态不允许执行该操作"},
      {Error(Context::kDeadlineExceeded, Context::kDeadlineExceeded).wrap("systemctl"), 504, "系统服务管理器响应超时"},
      {Error("boom "), 500, "boom"},
      {Error(""), 500, "服务管理操作失败"},
  };
  for (const auto& c : cases) {
    testkit::ResponseRecorder w;
    writeSystemServiceError(w, c.err);
    EXPECT_EQ(w.code, c.status) << c.err.message();
    EXPECT_EQ(serviceMsg(w), c.msg);
  }
}

}  // namespace
}  // namespace vorna::system
