/*
 * Drives the file API end to end through the host's admin API over a prepared tree of odd files.
 * The fixture installs the subsystem with the tree root as its start folder. call builds a request
 * under /@admin/api and serves it to a recorder, and get and post also check the status and parse
 * the reply. The tests cover listing order and link details, streamed large listings, stat counts,
 * operations and their refusals, reading and writing, media ranges and headers, downloads
 * reporting to a fake task list, cancellation, favourites and open files.
 */
#include "files/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "core/host.h"
#include "files/install.h"
#include "files/entries.h"
#include "files/ops.h"
#include "files/paths.h"
#include "testing/file_tree.h"
#include "testing/host_fixture.h"

namespace vorna::files {
namespace {

using testkit::OddFileTree;

class FilesAPITest : public ::testing::Test {
 protected:
  // Fixing the time zone keeps the mod_time strings independent of the machine running the tests.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Passing t.root as the options makes it the start folder, which the no-path listing below
    // checks.
    sub = install(*f.host, {t.root});
  }

  testkit::ResponseRecorder call(const std::string& method, const std::string& target, const std::string& body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto b = testkit::request(method, "/@admin/api" + target);
    // A POST always carries a body, even an empty one, so routes see a JSON content type. A GET
    // sends one only when asked to.
    if (!body.empty() || method == "POST") b.body(body, "application/json");
    for (auto& [k, v] : headers) b.header(k, v);
    auto r = b.build();
    testkit::ResponseRecorder w;
    f.host->api().serve(w, r, core::kAdminAPIRoot);
    return w;
  }
  // A status mismatch is reported with the target and the body. A reply that is not JSON comes
  // back as a null Json, so later lookups simply fail.
  Json post(const std::string& path, const Json& body, int status = 200) {
    auto w = call("POST", path, dumpCompact(body));
    EXPECT_EQ(w.code, status) << path << " " << w.body;
    return parseJSON(w.body).value_or(Json());
  }
  Json get(const std::string& target, int status = 200) {
    auto w = call("GET", target);
    EXPECT_EQ(w.code, status) << target << " " << w.body;
    return parseJSON(w.body).value_or(Json());
  }
  // Percent-encodes every byte except alphanumerics, '/', '.', '-' and '_'. For example, "  a b"
  // becomes "%20%20a%20b", and byte 0xFF becomes "%FF".
  static std::string q(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out += char(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  OddFileTree t;
  testkit::HostFixture f;
  std::unique_ptr<core::Subsystem> sub;
};

// Returns the first entry with that name, or nullptr.
const Json* entryNamed(const Json& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e["name"] == name) return &e;
  return nullptr;
}

TEST_F(FilesAPITest, ListCleansSortsAndDescribesLinks) {
  // Surrounding spaces and the ".." segment are cleaned away, leaving exactly t.root.
  auto j = get("/files/list?path=" + q("  " + t.root + "/../root/  "));
  const Json& d = j["data"];
  EXPECT_EQ(d["path"], t.root);
  EXPECT_EQ(d["parent"], t.dir.path());
  EXPECT_FALSE(d["canonical"].get<std::string>().empty());
  const Json& e = d["entries"];
  // Folders (and links to folders) first, then files, by name.
  std::vector<std::string> names;
  for (const auto& x : e) names.push_back(x["name"]);
  ASSERT_GE(names.size(), 4u);
  // Links to folders sort with the folders.
  EXPECT_EQ(names[0], "escape");
  EXPECT_EQ(names[1], "link-dir");
  EXPECT_EQ(names[2], "sub");
  const Json* ld = entryNamed(e, "link-dir");
  ASSERT_TRUE(ld);
  EXPECT_EQ((*ld)["is_dir"], true);
  EXPECT_EQ((*ld)["is_symlink"], true);
  EXPECT_EQ((*ld)["link_target"], "sub");
  // A link to a folder reports the mode of the folder it leads to. A broken link reports the
  // link's own mode with an uppercase L.
  EXPECT_EQ((*ld)["mode"].get<std::string>()[0], 'd');
  const Json* br = entryNamed(e, "broken");
  ASSERT_TRUE(br);
  EXPECT_EQ((*br)["link_broken"], true);
  EXPECT_EQ((*br)["is_dir"], false);
  EXPECT_EQ((*br)["mode"], "Lrwxrwxrwx");
  const Json* sub = entryNamed(e, "sub");
  ::chmod((t.root + "/sub").c_str(), 0755);
  EXPECT_EQ((*sub)["mode"].get<std::string>().substr(0, 1), "d");
  // List rows leave out false flags, unlike stat replies.
  EXPECT_FALSE(sub->contains("hidden"));
  EXPECT_FALSE(sub->contains("is_symlink"));
  const Json* hidden = entryNamed(e, ".hidden");
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["hidden"], true);
  const Json* plain = entryNamed(e, "plain.txt");
  ASSERT_TRUE(plain);
  ::chmod((t.root + "/plain.txt").c_str(), 0644);
  EXPECT_EQ((*plain)["size"], 6);
  EXPECT_EQ((*plain)["perm"].get<std::string>().size(), 4u);
  EXPECT_FALSE((*plain)["owner"].get<std::string>().empty());
  // mod_time has a fixed 19-character layout; the fixture's UTC setting keeps its value stable.
  EXPECT_EQ((*plain)["mod_time"].get<std::string>().size(), 19u);
  EXPECT_TRUE(entryNamed(e, OddFileTree::longName()));
  EXPECT_TRUE(entryNamed(e, OddFileTree::newlineName()));
  EXPECT_TRUE(entryNamed(e, "fifo"));
  // Key order of a row.
  std::vector<std::string> keys;
  for (auto it = plain->begin(); it != plain->end(); ++it) keys.push_back(it.key());
  // The exact key order of a plain file's row. No hidden or symlink keys appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_dir", "perm", "owner", "size", "mod_time", "mode"}));

  // dirs=1 keeps folders and links to folders, drops broken links.
  auto dirs = get("/files/list?dirs=1&path=" + q(t.root))["data"]["entries"];
  std::vector<std::string> dn;
  for (const auto& x : dirs) dn.push_back(x["name"]);
  EXPECT_EQ(dn, (std::vector<std::string>{"escape", "link-dir", "sub"}));

  // Without a path: the start folder. The root has no parent.
  EXPECT_EQ(get("/files/list")["data"]["path"], t.root);
  // The root folder has no parent and reports an empty string rather than itself.
  EXPECT_EQ(get("/files/list?path=/")["data"]["parent"], "");
  mkdirAll(t.dir.file("empty"));
  EXPECT_EQ(get("/files/list?path=" + q(t.dir.file("empty")))["data"]["entries"], Json::array());
  auto missing = get("/files/list?path=" + q(t.dir.file("nope")), 400);
  EXPECT_TRUE(missing["msg"].get<std::string>().starts_with("读取目录失败: ")) << missing;
  // Routes match both method and path, so a POST to a GET route is not found.
  EXPECT_EQ(call("POST", "/files/list", "{}").code, 404);
}

// A large folder goes out in pieces; the bytes are those of the envelope
// built whole, odd names (markup, quotes, bytes that are not UTF-8) included.
TEST_F(FilesAPITest, LargeListingsStreamTheSameDocument) {
  std::string d = t.dir.file("many");
  ASSERT_TRUE(mkdirAll(d));
  // 3000 names containing markup and quotes push the body past 200 KiB, so the route must flush
  // several 64 KiB chunks and HTML-escape every row the same way the whole-document dump does.
  for (int i = 0; i < 3000; ++i) OddFileTree::put(fmt::format("{}/f{:04}<&>\"q\"", d, i), "x");
  OddFileTree::put(d + "/bad\xff\xfe", "y");
  ASSERT_TRUE(mkdirAll(d + "/Sub"));
  auto w = call("GET", "/files/list?path=" + q(d));
  ASSERT_EQ(w.code, 200);
  // The expected bytes are rebuilt from the same listing and envelope keys, then compared with the
  // streamed body, including its trailing newline.
  auto listing = listFolder(d, false);
  ASSERT_TRUE(listing);
  Json entries = Json::array();
  for (const auto& e : listing->entries) entries.push_back(e.toJson());
  Json data = Json::object();
  data["path"] = d;
  data["canonical"] = *comparablePath(d, false);
  data["parent"] = parentOf(d);
  data["entries"] = std::move(entries);
  Json envelope = Json::object();
  envelope["code"] = 0;
  envelope["data"] = std::move(data);
  ASSERT_GT(w.body.size(), size_t(200 * 1024));
  EXPECT_TRUE(w.body == dumpHTMLSafe(envelope) + "\n") << w.body.substr(0, 300);
  EXPECT_EQ(w.result().get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(FilesAPITest, StatCountsWithoutFollowingLinks) {
  std::string s = t.dir.file("s");
  mkdirAll(s + "/s");
  OddFileTree::put(s + "/a", "12");
  OddFileTree::put(s + "/b", "345");
  // The loop link is counted as one file and never descended. The other files are a and b, and the
  // one folder is s/s.
  OddFileTree::link(s, s + "/s/loop");  // counted as one file, not descended
  auto d = get("/files/stat?path=" + q(s))["data"];
  EXPECT_EQ(d["file_count"], 3);
  EXPECT_EQ(d["dir_count"], 1);
  // The total is 2 + 3 bytes from the files, plus the link's own size, which is the length of the
  // path it stores.
  EXPECT_EQ(d["size"], 5 + int64_t(s.size()));
  EXPECT_EQ(d["platform"], "linux");
  EXPECT_EQ(d["is_dir"], true);
  auto shallow = get("/files/stat?shallow=1&path=" + q(s))["data"];
  EXPECT_FALSE(shallow.contains("file_count"));
  auto link = get("/files/stat?path=" + q(t.root + "/broken"))["data"];
  EXPECT_EQ(link["is_symlink"], true);
  EXPECT_EQ(link["link_broken"], true);
  EXPECT_EQ(link["link_target"], "missing");
  auto miss = get("/files/stat?path=" + q(t.dir.file("none")), 400);
  EXPECT_TRUE(miss["msg"].get<std::string>().starts_with("无法读取: ")) << miss;
  // A missing path is refused by cleanAbsPath's empty-path message.
  EXPECT_EQ(get("/files/stat", 400)["msg"], "路径不能为空");
  auto users = get("/files/users")["data"];
  EXPECT_EQ(users["platform"], "linux");
  EXPECT_FALSE(users["users"].empty());
}

TEST_F(FilesAPITest, OperationsAndTheirRefusals) {
  std::string w = t.dir.file("w");
  EXPECT_EQ(post("/files/mkdir", {{"path", w + "/x"}})["data"], nullptr);
  post("/files/touch", {{"path", w + "/x/f"}});
  // Touching an existing file fails. The six bytes compared are two three-byte UTF-8 characters.
  EXPECT_EQ(post("/files/touch", {{"path", w + "/x/f"}}, 400)["msg"].get<std::string>().substr(0, 6), "创建");
  // Not JSON: every route but chmod says 请求格式错误.
  EXPECT_EQ(call("POST", "/files/mkdir", "{nope").code, 400);
  EXPECT_EQ(parseJSON(call("POST", "/files/rename", "{nope").body)->at("msg"), "请求格式错误");
  EXPECT_EQ(parseJSON(call("POST", "/files/chmod", "{nope").body)->at("msg"), "数据格式错误");
  EXPECT_EQ(post("/files/mkdir", {{"path", "  "}}, 400)["msg"], "路径不能为空");
  // An embedded NUL byte makes the path invalid. The twelve bytes compared are four CJK
  // characters.
  EXPECT_EQ(post("/files/mkdir", {{"path", std::string("a\0b", 3)}}, 400)["msg"].get<std::string>().substr(0, 12),
            "路径无效");

  // Rename onto a taken name keeps both.
  OddFileTree::put(w + "/x/g", "G");
  EXPECT_EQ(post("/files/rename", {{"path", w + "/x/f"}, {"new_name", "g"}}, 400)["msg"], "目标已存在: g");
  EXPECT_EQ(*readFile(w + "/x/g"), "G");
  EXPECT_TRUE(pathExists(w + "/x/f"));

  // Delete: one bad path does not stop the others.
  OddFileTree::put(w + "/a", "a");
  OddFileTree::put(w + "/b", "b");
  // Traced: "" fails cleaning and is named as sent. Both real files are still removed, so the
  // message ends in an empty name.
  auto del = post("/files/delete", {{"paths", {w + "/a", "", w + "/b"}}}, 400);
  EXPECT_EQ(del["msg"], "部分删除失败: ");
  EXPECT_FALSE(pathExists(w + "/a"));
  EXPECT_FALSE(pathExists(w + "/b"));
  EXPECT_EQ(post("/files/delete", {{"paths", Json::array()}}, 400)["msg"], "未指定要删除的路径");
  // Deleting "/" is refused and reported by the path as sent.
  EXPECT_EQ(post("/files/delete", {{"paths", {"/"}}}, 400)["msg"], "部分删除失败: /");

  // Copy and move into themselves are refused before anything happens.
  std::string kInto = std::string(kErrIntoItself);
  EXPECT_EQ(post("/files/copy", {{"paths", {w + "/x"}}, {"dest_dir", w + "/x"}}, 400)["msg"], kInto);
  EXPECT_EQ(post("/files/move", {{"paths", {w}}, {"dest_dir", w + "/x"}}, 400)["msg"], kInto);
  // Copying a file into the folder that already holds it counts as copying into itself, so the
  // file is never opened for overwrite.
  EXPECT_EQ(post("/files/copy", {{"paths", {w + "/x/g"}}, {"dest_dir", w + "/x"}}, 400)["msg"], kInto);
  EXPECT_EQ(*readFile(w + "/x/g"), "G") << "copying a file onto itself never truncates it";
  EXPECT_EQ(post("/files/copy", {{"paths", {w + "/x/g"}}, {"dest_dir", w + "/none"}}, 400)["msg"], "目标目录不存在");
  // Copy merges and replaces; move refuses a taken name.
  mkdirAll(w + "/y");
  OddFileTree::put(w + "/y/g", "old");
  // Copy overwrites a taken name, while move below refuses one and leaves both files as they were.
  post("/files/copy", {{"paths", {w + "/x/g"}}, {"dest_dir", w + "/y"}});
  EXPECT_EQ(*readFile(w + "/y/g"), "G");
  OddFileTree::put(w + "/y/g", "Y");
  EXPECT_EQ(post("/files/move", {{"paths", {w + "/x/g"}}, {"dest_dir", w + "/y"}}, 400)["msg"], "目标已存在: g");
  EXPECT_EQ(*readFile(w + "/x/g"), "G");
  EXPECT_EQ(*readFile(w + "/y/g"), "Y");
  // g meets a taken name while f moves, and with two paths only the generic message naming g is
  // given.
  auto two = post("/files/move", {{"paths", {w + "/x/g", w + "/x/f"}}, {"dest_dir", w + "/y"}}, 400);
  EXPECT_EQ(two["msg"], "部分移动失败: " + w + "/x/g");
  EXPECT_TRUE(pathExists(w + "/y/f"));

  // chmod: the mode must be octal and at most 777.
  for (const char* bad : {"8", "rwx", "1777", ""})
    EXPECT_EQ(post("/files/chmod", {{"path", w + "/y/f"}, {"mode", bad}}, 400)["msg"],
              "权限格式无效，应为 3 位八进制，如 755")
        << bad;
  // Both spellings set 0755, and stat reports perm as four octal digits.
  for (const char* m : {"755", "0755"}) {
    post("/files/chmod", {{"path", w + "/y/f"}, {"mode", m}});
    auto e = get("/files/stat?path=" + q(w + "/y/f"))["data"];
    EXPECT_EQ(e["mode"], "-rwxr-xr-x") << m;
    EXPECT_EQ(e["perm"], "0755");
  }
}

TEST_F(FilesAPITest, ReadAndWrite) {
  std::string p = t.dir.file("edit.txt");
  // Exactly 4 MiB is readable; one more byte is refused.
  OddFileTree::put(p, std::string(4 << 20, 'a'));
  auto ok = call("GET", "/files/read?path=" + q(p));
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.result().get("Cache-Control"), "no-store");
  OddFileTree::put(p, std::string((4 << 20) + 1, 'a'));
  EXPECT_EQ(get("/files/read?path=" + q(p), 400)["msg"], "文件过大（超过 4MB），不支持在线编辑");
  // The invalid byte comes back as U+FFFD and the file is flagged binary, while size stays the 4
  // bytes on disk.
  OddFileTree::put(p, "ok\xff!");
  auto bin = get("/files/read?path=" + q(p))["data"];
  EXPECT_EQ(bin["content"], "ok\xEF\xBF\xBD!");
  EXPECT_EQ(bin["binary"], true);
  EXPECT_EQ(bin["size"], 4);
  OddFileTree::put(p, "中文\n");
  EXPECT_EQ(get("/files/read?path=" + q(p))["data"]["binary"], false);
  EXPECT_EQ(get("/files/read?path=" + q(t.root), 400)["msg"], "该路径是目录");
  EXPECT_TRUE(get("/files/read?path=" + q(t.dir.file("no")), 400)["msg"].get<std::string>().starts_with("文件不存在: "));
  EXPECT_TRUE(get("/files/read?path=" + q(t.root + "/fifo"), 400)["msg"].get<std::string>().starts_with("读取失败: "))
      << "a FIFO is refused, never waited on";

  ::chmod(p.c_str(), 0640);
  // Content that fails base64 decoding is refused and leaves the file untouched.
  EXPECT_EQ(post("/files/write", {{"path", p}, {"content", "%%%"}, {"b64", true}}, 400)["msg"], "内容解码失败");
  EXPECT_EQ(*readFile(p), "中文\n");
  post("/files/write", {{"path", p}, {"content", base64Encode(std::string("\0\1", 2))}, {"b64", true}});
  EXPECT_EQ(*readFile(p), std::string("\0\1", 2));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a rewritten file keeps its mode";
  // Through a link: the link stays, its target changes.
  post("/files/write", {{"path", t.root + "/link-file"}, {"content", "via link"}});
  EXPECT_EQ(*readFile(t.root + "/plain.txt"), "via link");
  ::lstat((t.root + "/link-file").c_str(), &st);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A write into a missing folder fails without creating that folder.
  auto nodir = post("/files/write", {{"path", t.dir.file("none/x.txt")}, {"content", "x"}}, 400);
  EXPECT_TRUE(nodir["msg"].get<std::string>().starts_with("写入失败: "));
  EXPECT_FALSE(pathExists(t.dir.file("none")));
  // A body over 6 MiB is refused with 400 and the route's own message.
  auto big = call("POST", "/files/write", "{\"path\":\"" + p + "\",\"content\":\"" + std::string(6 << 20, 'x') + "\"}");
  EXPECT_EQ(big.code, 400);
  EXPECT_EQ(parseJSON(big.body)->at("msg"), "请求格式错误或内容过大");
}

TEST_F(FilesAPITest, MediaStreamsRangesAndStaysSandboxed) {
  std::string v = t.dir.file("clip.mp4");
  std::string data;
  for (int i = 0; i < 1000; i++) data += char('a' + i % 26);
  OddFileTree::put(v, data);
  // Range requests get 206 with just the requested bytes, along with sandboxing and nosniff
  // headers.
  auto r = call("GET", "/files/media?path=" + q(v), "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(r.code, 206);
  EXPECT_EQ(r.body, data.substr(0, 100));
  EXPECT_EQ(r.result().get("Content-Type"), "video/mp4");
  EXPECT_EQ(r.result().get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.result().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.result().get("Content-Disposition"), "inline");
  // HEAD answers with the full length and no body.
  auto head = call("HEAD", "/files/media?path=" + q(v));
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.result().get("Content-Length"), "1000");
  EXPECT_EQ(get("/files/media?path=" + q(t.dir.file("x.unknownext")), 415)["msg"], "不支持的媒体格式");
  EXPECT_EQ(get("/files/media?path=" + q(t.dir.file("none.png")), 404)["msg"], "文件不存在或无法读取");
  mkdirAll(t.dir.file("d.png"));
  EXPECT_EQ(get("/files/media?path=" + q(t.dir.file("d.png")), 400)["msg"], "该路径是目录");
  std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  OddFileTree::put(t.dir.file("photo.jpg"), heic);
  // The jpg-named file gets image/heic, so the file's content, not its extension, decides the type
  // here.
  EXPECT_EQ(call("GET", "/files/media?path=" + q(t.dir.file("photo.jpg"))).result().get("Content-Type"), "image/heic");
}

// Records the create call's kind, title and total in log, returns the fixed id "t1", keeps the
// cancel callback, and remembers the last state and byte count it was told.
class FakeTasks : public DownloadTasks {
 public:
  std::string create(std::string_view kind, std::string_view title, std::string_view, int64_t total,
                     std::string_view) override {
    log += fmt::format("create {} {} {};", kind, title, total);
    return "t1";
  }
  void registerCancel(const std::string&, std::function<void()> c) override { cancel = std::move(c); }
  void update(const std::string&, std::string_view state, int64_t current, std::string_view) override {
    lastState = state;
    lastCurrent = current;
  }
  void clearCancel(const std::string&) override { log += "clear;"; }
  std::string log, lastState;
  int64_t lastCurrent = -1;
  std::function<void()> cancel;
};

TEST_F(FilesAPITest, DownloadIsAnAttachmentAndReportsItsTask) {
  auto tasks = std::make_shared<FakeTasks>();
  // Set after install, which works because the download route asks for the task list on each
  // request.
  f.host->find<FileRoutes>()->setDownloadTasks(tasks);
  std::string p = t.dir.file("a b+c.txt");
  OddFileTree::put(p, "0123456789");
  auto r = call("GET", "/files/download?path=" + q(p));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "0123456789");
  // The file name goes out percent-encoded in filename*: the space becomes %20 and the plus
  // becomes %2B.
  EXPECT_EQ(r.result().get("Content-Disposition"), "attachment; filename*=UTF-8''a%20b%2Bc.txt");
  // One task is created with the file's 10 bytes as its total, and its cancel hook is cleared once
  // it finishes.
  EXPECT_EQ(tasks->log, "create download a b+c.txt 10;clear;");
  EXPECT_EQ(tasks->lastState, "success");
  EXPECT_EQ(tasks->lastCurrent, 10);
  auto part = call("GET", "/files/download?path=" + q(p), "", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(part.code, 206);
  // A two-byte range reports 2 as its progress, not the file size.
  EXPECT_EQ(tasks->lastCurrent, 2);
  EXPECT_EQ(get("/files/download?path=" + q(t.root), 400)["msg"], "暂不支持下载目录");
  EXPECT_EQ(get("/files/download?path=" + q(t.dir.file("none")), 404)["msg"], "文件不存在");
  EXPECT_EQ(urlQueryEscape("报告 1.pdf"), "%E6%8A%A5%E5%91%8A%201.pdf");
}

// Cancels the download's task once the first bytes went out.
class CancellingRecorder : public testkit::ResponseRecorder {
 public:
  std::function<void()> afterFirstWrite;
  bool write(std::string_view data) override {
    bool ok = testkit::ResponseRecorder::write(data);
    if (afterFirstWrite) std::exchange(afterFirstWrite, nullptr)();
    return ok;
  }
};

TEST_F(FilesAPITest, ACancelledDownloadStopsAtItsNextRead) {
  auto tasks = std::make_shared<FakeTasks>();
  f.host->find<FileRoutes>()->setDownloadTasks(tasks);
  std::string p = t.dir.file("big.bin");
  OddFileTree::put(p, std::string(1 << 20, 'b'));
  auto r = testkit::request("GET", "/@admin/api/files/download?path=" + q(p)).build();
  CancellingRecorder w;
  // Cancelling after the first chunk must stop the read loop, so the task ends canceled partway
  // through. The bytes sent equal the reported progress, and the response is marked aborted.
  w.afterFirstWrite = [&] { tasks->cancel(); };
  f.host->api().serve(w, r, core::kAdminAPIRoot);
  EXPECT_EQ(tasks->lastState, "canceled");
  EXPECT_GT(tasks->lastCurrent, 0);
  EXPECT_LT(tasks->lastCurrent, 1 << 20);
  EXPECT_EQ(int64_t(w.body.size()), tasks->lastCurrent);
  EXPECT_TRUE(w.aborted) << "a cut-short body must not look complete";
}

TEST_F(FilesAPITest, FavouritesAndOpenFiles) {
  EXPECT_EQ(get("/files/favorites")["data"]["favorites"], Json::array());
  // The blank name is trimmed to empty and falls back to the trimmed path. The second, duplicate
  // path is kept.
  auto fav = post("/files/favorites", {{"favorites", {{{"name", " "}, {"path", "  /srv  "}}, {{"name", "x"}, {"path", "/srv"}}}}});
  EXPECT_EQ(fav["data"]["favorites"][0], (Json{{"name", "/srv"}, {"path", "/srv"}}));
  EXPECT_EQ(fav["data"]["favorites"].size(), 2u) << "duplicates are kept";
  // A refused request leaves the stored favourites as they were, as the next line checks.
  EXPECT_EQ(post("/files/favorites", {{"favorites", {{{"path", "/a"}}, {{"name", "b"}, {"path", " "}}}}}, 400)["msg"],
            "收藏路径不能为空");
  EXPECT_EQ(get("/files/favorites")["data"]["favorites"].size(), 2u);
  auto open = post("/files/open", {{"paths", {" x ", "x", "", "X"}}});
  EXPECT_EQ(open["data"]["paths"], (Json{"x", "X"}));
  // An empty object stores an empty list of open files.
  post("/files/open", Json::object());
  EXPECT_EQ(get("/files/open")["data"]["paths"], Json::array());
  // Favourites are persisted under file_favorites in the config file.
  auto cfg = parseJSON(*readFile(f.store().layout().configFile()));
  EXPECT_EQ((*cfg)["file_favorites"].size(), 2u);
}

}  // namespace
}  // namespace vorna::files
