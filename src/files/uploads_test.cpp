/*
 * Drives the upload routes end to end through the host's admin API and checks what lands on disk.
 * Every request goes through raw, which builds a POST and serves it; part, finish and batch wrap
 * it with the form or JSON body their route expects and check the status before parsing the reply.
 * A part sent with an empty id also carries dir, name and total_size, so it opens a session, and
 * the id in its reply names that session for later parts and the finish. The tests then read the
 * fresh TempDir to confirm the installed bytes and that the staging folder is gone.
 */
#include "files/uploads.h"

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "files/install.h"
#include "testing/host_fixture.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

using namespace std::chrono_literals;

// Seeded pseudo-random content: the same seed always gives the same bytes, so an installed file
// can be compared byte for byte with what was sent. Each byte is the low bits of one engine draw.
std::string bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Builds a multipart body with the fixed boundary XyZ: the text fields first, then, only when
// `part` is given, a file part named "part" as octet-stream. A null `part` sends a form with no
// file part at all, which the Base64 cases need.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string* part) {
  std::string b;
  for (auto& [k, v] : fields)
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (part) {
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"part\"; filename=\"blob\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n";
    b += *part;
    b += "\r\n";
  }
  b += "--XyZ--\r\n";
  return b;
}

class UploadsTest : public ::testing::Test {
 protected:
  // Installs the files subsystem with the test folder passed in, and keeps the host's Uploads
  // instance so tests can also look at sessions directly.
  void SetUp() override {
    sub = install(*f.host, {d.path()});
    uploads = f.host->find<Uploads>();
  }
  // Serves the POST under the admin API root and returns the recorder, so callers see the status
  // and body even for refused forms.
  testkit::ResponseRecorder raw(const std::string& path, const std::string& body, const std::string& type) {
    auto r = testkit::request("POST", "/@admin/api" + path).body(body, type).build();
    testkit::ResponseRecorder w;
    f.host->api().serve(w, r, core::kAdminAPIRoot);
    return w;
  }
  // The default total of -1 is sent only when id is empty, which is when a session is opened, so
  // callers opening one must pass the real size. Returns a null Json when the reply body is not
  // JSON.
  Json part(const std::string& id, int no, const std::string& data, int status = 200, int64_t total = -1,
            const std::string& name = "big.bin") {
    std::vector<std::pair<std::string, std::string>> fields = {{"upload_id", id}, {"part_no", std::to_string(no)}};
    if (id.empty()) {
      fields.push_back({"dir", d.path()});
      fields.push_back({"name", name});
      fields.push_back({"total_size", std::to_string(total)});
    }
    auto w = raw("/files/upload", multipart(fields, &data), "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(w.code, status) << w.body;
    return parseJSON(w.body).value_or(Json());
  }
  Json finish(const std::string& id, const std::string& action, int status = 200) {
    auto w = raw("/files/upload/finish", dumpCompact(Json{{"upload_id", id}, {"action", action}}), "application/json");
    EXPECT_EQ(w.code, status) << w.body;
    return parseJSON(w.body).value_or(Json());
  }
  Json batch(const Json& body, int status = 200) {
    auto w = raw("/files/upload/batch", dumpCompact(body), "application/json");
    EXPECT_EQ(w.code, status) << w.body;
    return parseJSON(w.body).value_or(Json());
  }
  // A whole upload of `data`, in 5 MiB parts in order.
  std::string upload(const std::string& name, const std::string& data) {
    std::string id;
    // The `no == 0` clause makes empty data send one empty part, because `off < size` alone would
    // send none; the break stops after it. Example: 12 MiB of data sends parts 0, 1 and 2 at
    // offsets 0, 5 MiB and 10 MiB, and the last one is 2 MiB.
    for (int64_t off = 0, no = 0; off < int64_t(data.size()) || no == 0; off += kUploadChunkSize, ++no) {
      auto j = part(id, int(no), data.substr(size_t(off), size_t(kUploadChunkSize)), 200, int64_t(data.size()), name);
      // Only the first reply opens the session; the later replies repeat the same id.
      id = j["data"]["upload_id"];
      if (data.empty()) break;
    }
    return id;
  }

  TempDir d;
  testkit::HostFixture f;
  std::unique_ptr<core::Subsystem> sub;
  std::shared_ptr<Uploads> uploads;
};

TEST_F(UploadsTest, OutOfOrderPartsInstallAByteIdenticalFile) {
  std::string data = bytes(12 << 20, 1);
  auto slice = [&](int no) { return data.substr(size_t(no) * kUploadChunkSize, size_t(kUploadChunkSize)); };
  // Part 2, the 2 MiB remainder of 12 MiB, opens the session, so the staging file must already be
  // sized for the parts at lower offsets that come later.
  auto j = part("", 2, slice(2), 200, int64_t(data.size()));
  std::string id = j["data"]["upload_id"];
  EXPECT_EQ(id.size(), 32u);
  part(id, 0, slice(0));
  part(id, 1, slice(1));
  j = part(id, 1, slice(1));
  EXPECT_EQ(j["data"]["received"], int64_t(data.size())) << "a repeated part counts once";
  // 12 MiB in 5 MiB parts only has numbers 0 to 2, so 3 is refused as a part number, not for its
  // one-byte size.
  j = part(id, 3, "x", 400);
  EXPECT_EQ(j["msg"], "分片序号无效");
  EXPECT_TRUE(pathExists(d.file(".vorna-upload-tmp")));
  j = finish(id, "");
  EXPECT_EQ(j["data"]["path"], d.file("big.bin"));
  EXPECT_EQ(d.read("big.bin"), data);
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp"))) << "staging folder removed";
  // The installed file gets mode 0644, whatever mode its staging file had.
  struct stat st {};
  ::stat(d.file("big.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UploadsTest, ShortOrMissingPartInstallsNothing) {
  std::string data = bytes(6 << 20, 2);
  // Part 0 arrives 1 byte short: refused, and the session it opened is gone.
  auto j = part("", 0, data.substr(0, kUploadChunkSize - 1), 400, int64_t(data.size()));
  EXPECT_EQ(j["msg"], "分片大小不符：第 0 片应为 5242880 字节，收到 5242879 字节");
  EXPECT_EQ(uploads->sessionCount(), 0u);
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));
  // Part 0 never arrives.
  j = part("", 1, data.substr(kUploadChunkSize), 200, int64_t(data.size()));
  std::string id = j["data"]["upload_id"];
  j = finish(id, "replace", 400);
  EXPECT_EQ(j["msg"], "upload incomplete");
  EXPECT_FALSE(pathExists(d.file("big.bin")));
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));
  EXPECT_EQ(finish(id, "", 400)["msg"], "上传会话不存在或已过期");

  // A part past the declared size; a declared size of 0.
  j = part("", 0, "abc", 400, 2);
  EXPECT_EQ(j["msg"], "分片越界");
  // A declared size of 0 still opens a session and takes an empty part 0, yet the finish reports
  // it incomplete even when the action is cancel.
  j = part("", 0, "", 200, 0);
  EXPECT_EQ(finish(j["data"]["upload_id"], "cancel", 400)["msg"], "upload incomplete");
}

TEST_F(UploadsTest, EveryPartMustFillExactlyItsSlot) {
  // 5 MiB + 10 bytes: part 0 must be exactly 5 MiB and part 1 exactly 10 bytes.
  const int64_t total = kUploadChunkSize + 10;
  std::string data = bytes(size_t(total), 3);
  std::string first = data.substr(0, size_t(kUploadChunkSize)), last = data.substr(size_t(kUploadChunkSize));
  // Part 1 first, so that bytes spilling out of part 0 would land on a part
  // that already counts.
  std::string id = part("", 1, last, 200, total)["data"]["upload_id"];
  struct Row {
    int no;
    std::string bytes;
    const char* msg;
  } rows[] = {
      {0, first + "XXXXX", "分片大小不符：第 0 片应为 5242880 字节，收到超过 5242880 字节"},
      {0, first.substr(1), "分片大小不符：第 0 片应为 5242880 字节，收到 5242879 字节"},
      {0, "", "分片大小不符：第 0 片应为 5242880 字节，收到 0 字节"},
      {1, last + "X", "分片越界"},
      {1, last.substr(0, 9), "分片大小不符：第 1 片应为 10 字节，收到 9 字节"},
  };
  // Each row is refused by size: an oversized part 0 is reported only as "more than" its slot, and
  // part 1 one byte too long is out of bounds because it runs past the declared total.
  for (const auto& row : rows) {
    auto j = part(id, row.no, row.bytes, 400);
    EXPECT_EQ(j["msg"], row.msg) << row.no << " " << row.bytes.size();
  }
  // Part 1 still counts and nothing of the refused parts reached the file.
  auto j = part(id, 0, first);
  EXPECT_EQ(j["data"]["received"], total);
  finish(id, "");
  EXPECT_EQ(d.read("big.bin"), data);

  // The same through a Base64 part and a file part sent before its fields.
  auto w = raw("/files/upload",
               multipart({{"part_no", "0"}, {"dir", d.path()}, {"name", "b.txt"}, {"total_size", "3"}, {"b64", "1"},
                          {"data", base64Encode("heyo")}},
                         nullptr),
               "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(w.code, 400) << w.body;
  std::string late =
      "--XyZ\r\nContent-Disposition: form-data; name=\"part\"; filename=\"b\"\r\n\r\nhell\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n" + d.path() + "\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nlate.txt\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"total_size\"\r\n\r\n5\r\n--XyZ--\r\n";
  w = raw("/files/upload", late, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(w.code, 400) << w.body;
  EXPECT_FALSE(pathExists(d.file("b.txt")));
  EXPECT_FALSE(pathExists(d.file("late.txt")));
}

TEST_F(UploadsTest, ARefusedResendLeavesTheWholePartInPlace) {
  // 7 MiB: part 0 is 5 MiB and part 1 is the 2 MiB remainder.
  std::string data = bytes(7 << 20, 3);
  auto j = part("", 0, data.substr(0, kUploadChunkSize), 200, int64_t(data.size()));
  std::string id = j["data"]["upload_id"];
  part(id, 1, data.substr(kUploadChunkSize));
  // Part 0 again, cut short: refused without touching the copy that counts.
  part(id, 0, std::string(1000, 'z'), 400);
  EXPECT_EQ(uploads->get(id) != nullptr, true) << "a refused part keeps a known session";
  finish(id, "");
  EXPECT_EQ(d.read("big.bin"), data);
}

TEST_F(UploadsTest, PartNumbersAndSizesOutsideTheDeclaredUpload) {
  // No usable declared size: no session.
  for (const char* total : {"", "abc", "-1", "99999999999999999999"}) {
    std::string x = "x";
    auto w = raw("/files/upload",
                 multipart({{"part_no", "0"}, {"dir", d.path()}, {"name", "n.bin"}, {"total_size", total}}, &x),
                 "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(w.code, 400) << total;
    EXPECT_EQ(parseJSON(w.body).value_or(Json())["msg"], "文件大小缺失或无效") << total;
  }
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));

  // Sessions of size 0 and 10 each have only part 0, so every other number is refused, including
  // negative numbers, int64's maximum and a value past int64.
  std::string id0 = part("", 0, "", 200, 0)["data"]["upload_id"];
  std::string id10 = part("", 0, "0123456789", 200, 10)["data"]["upload_id"];
  for (const std::string& id : {id0, id10}) {
    for (const char* no : {"1", "-1", "1717986918", "1759218604441600", "9223372036854775807", "99999999999999999999"}) {
      std::string x = "";
      auto w = raw("/files/upload", multipart({{"upload_id", id}, {"part_no", no}}, &x),
                   "multipart/form-data; boundary=XyZ");
      EXPECT_EQ(w.code, 400) << id << " part " << no;
      EXPECT_EQ(parseJSON(w.body).value_or(Json())["msg"], "分片序号无效") << no;
    }
  }
  // Text that is not a number still names part 0.
  std::string x = "0123456789";
  auto w = raw("/files/upload", multipart({{"upload_id", id10}, {"part_no", "zero"}}, &x),
               "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(w.code, 200) << w.body;
  // id10 was opened through the part helper, so it installs under that helper's default name
  // big.bin.
  finish(id10, "");
  EXPECT_EQ(d.read("big.bin"), "0123456789");
}

TEST_F(UploadsTest, FilePartBeforeItsFields) {
  // The file part first, the fields naming the session after it.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"part\"; filename=\"b\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n" + d.path() + "\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nlate.txt\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"total_size\"\r\n\r\n5\r\n--XyZ--\r\n";
  // The fields that name the session come after the file part and still open it; the 5 bytes match
  // total_size 5.
  auto w = raw("/files/upload", body, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(w.code, 200) << w.body;
  finish(parseJSON(w.body)->at("data")["upload_id"], "");
  EXPECT_EQ(d.read("late.txt"), "hello");
}

TEST_F(UploadsTest, ConflictsKeepReplaceAndFolders) {
  d.write("a.txt", "old");
  std::string id = upload("a.txt", "new!");
  // An empty action on a taken name only reports the conflict; the session stays, so the same id
  // can be finished again with keep.
  auto j = finish(id, "");
  EXPECT_EQ(j["data"]["conflict"], true);
  EXPECT_FALSE(j["data"].contains("is_dir"));
  j = finish(id, "keep");
  // Keep takes the first free numbered name: a_1.txt here, then a_2.txt on the next upload while
  // a_1.txt exists.
  EXPECT_EQ(j["data"]["path"], d.file("a_1.txt"));
  EXPECT_EQ(d.read("a_1.txt"), "new!");
  j = finish(upload("a.txt", "third"), "keep");
  EXPECT_EQ(j["data"]["path"], d.file("a_2.txt"));
  j = finish(upload("a.txt", "replaced"), "replace");
  EXPECT_EQ(d.read("a.txt"), "replaced");

  ASSERT_TRUE(mkdirAll(d.file("folder")));
  // Replace can't overwrite a folder and answers 409, but keep numbers around it: a name with no
  // extension gets the plain suffix, folder_1.
  j = finish(upload("folder", "x"), "replace", 409);
  EXPECT_EQ(j["msg"], "目标位置存在同名目录，无法替换");
  j = finish(upload("folder", "x"), "keep");
  EXPECT_EQ(j["data"]["path"], d.file("folder_1"));
  // Folders in the uploaded name are created under the target folder.
  j = finish(upload("photos/2024/a.jpg", "jpg"), "");
  EXPECT_EQ(d.read("photos/2024/a.jpg"), "jpg");
  // A free name installs whatever the action; a taken one is skipped.
  j = finish(upload("skip.txt", "s"), "skip");
  EXPECT_EQ(d.read("skip.txt"), "s");
  j = finish(upload("skip.txt", "t"), "skip");
  EXPECT_EQ(j["data"]["skipped"], true);
  EXPECT_EQ(d.read("skip.txt"), "s");
  // Cancel on a taken name discards the staged file, and with it the last staging folder.
  j = finish(upload("skip.txt", "t"), "cancel");
  EXPECT_EQ(j["data"]["canceled"], true);
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));
}

TEST_F(UploadsTest, NamesRefused) {
  struct Row {
    const char* name;
    const char* msg;
  } rows[] = {
      {"a/../b", "文件名包含非法路径"},
      {"a//b", "文件名包含非法路径"},
      {"/etc/passwd", "invalid file path"},
      {"C:/x", "invalid file path"},
      {"C:x", "invalid file path"},
      {"CON.txt", "invalid file name"},
      {"what?.txt", "invalid file name"},
      {"ends.", "invalid file name"},
      {".VORNA-UPLOAD-TMP/x", "文件名为系统保留名称"},
      {"  ", "文件名无效"},
  };
  for (auto& row : rows) {
    auto n = safeRelName(row.name);
    ASSERT_FALSE(n) << row.name;
    EXPECT_EQ(n.error().message(), row.msg) << row.name;
  }
  // Surrounding spaces are trimmed, and this lowercase name with a longer suffix chain is accepted
  // although CON.txt is refused.
  EXPECT_EQ(*safeRelName(" con.tar.gz "), "con.tar.gz");
  // A backslash becomes a "/" separator.
  EXPECT_EQ(*safeRelName("a\\b.txt"), "a/b.txt");
  // COM0 is accepted while LPT9.log is refused.
  EXPECT_EQ(*safeRelName("COM0"), "COM0");
  EXPECT_FALSE(safeRelName("LPT9.log"));
  // A name refused when a session opens leaves no staging folder behind.
  auto j = part("", 0, "x", 400, 1, "CON.txt");
  EXPECT_EQ(j["msg"], "invalid file name");
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));
}

TEST_F(UploadsTest, UniqueTargetNames) {
  struct Row {
    const char* name;
    const char* want;
  } rows[] = {{"report.pdf", "report_1.pdf"}, {"archive.tar.gz", "archive.tar_1.gz"}, {".env", ".env_1"},
              {"README", "README_1"}};
  for (auto& row : rows) EXPECT_EQ(*uniqueUploadTarget(d.file(row.name)), d.file(row.want));
  d.write("report_1.pdf", "");
  // With report_1.pdf taken, the search moves on to n = 2.
  EXPECT_EQ(*uniqueUploadTarget(d.file("report.pdf")), d.file("report_2.pdf"));
}

TEST_F(UploadsTest, SweeperDiscardsIdleSessions) {
  // Timeline: old opens at t and fresh at t+31min, and the sweep runs at t+60min. Old has been
  // idle 60 minutes, over the 30-minute limit; fresh has been idle 29 and stays.
  auto j = part("", 0, "ab", 200, 2);
  std::string old = j["data"]["upload_id"];
  f.wall.advance(31min);
  j = part("", 0, "cd", 200, 2);
  std::string fresh = j["data"]["upload_id"];
  f.wall.advance(29min);
  uploads->sweepStaleUploads();
  EXPECT_EQ(uploads->get(old), nullptr);
  EXPECT_NE(uploads->get(fresh), nullptr);
  EXPECT_EQ(uploads->sessionCount(), 1u);
}

TEST_F(UploadsTest, BadForms) {
  EXPECT_EQ(raw("/files/upload", "nope", "text/plain").code, 400);
  // A body 10 bytes over kUploadBodyLimit is refused as a form error with status 400.
  std::string big(kUploadBodyLimit + 10, 'x');
  auto w = raw("/files/upload", multipart({{"part_no", "0"}}, &big), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(w.code, 400);
  EXPECT_NE(w.body.find("表单解析失败或分片过大"), std::string::npos);
  // Action names are matched by case, so "Keep" is unknown.
  EXPECT_EQ(finish("x", "Keep", 400)["msg"], "未知的同名处理方式");
  // Base64 parts.
  auto ok = raw("/files/upload",
                multipart({{"part_no", "0"}, {"dir", d.path()}, {"name", "b.txt"}, {"total_size", "3"}, {"b64", "1"},
                           {"data", base64Encode("hey")}},
                          nullptr),
                "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(ok.code, 200) << ok.body;
  finish(parseJSON(ok.body)->at("data")["upload_id"], "");
  EXPECT_EQ(d.read("b.txt"), "hey");
}

TEST_F(UploadsTest, Batch) {
  Json files = Json::array();
  // 25 entries, one more than kBatchMaxFiles.
  for (int i = 0; i < 25; ++i) files.push_back({{"name", fmt::format("f{}", i)}, {"size", 1}, {"data", "eA=="}});
  EXPECT_EQ(batch({{"dir", d.path()}, {"files", files}}, 400)["msg"], "too many files in upload batch");
  EXPECT_EQ(batch({{"dir", d.path()}, {"files", Json::array()}}, 400)["msg"], "upload batch is empty");
  // 4 MiB + 3 MiB = 7 MiB is over kBatchMaxTotal (6 MiB), although each file is under the 5 MiB
  // per-file limit.
  EXPECT_EQ(batch({{"dir", d.path()},
                   {"files", Json::array({{{"name", "a"}, {"size", 4 << 20}, {"data", ""}},
                                          {{"name", "b"}, {"size", 3 << 20}, {"data", ""}}})}},
                  400)["msg"],
            "upload batch is too large");
  // Even with 25 files, the unknown action is what gets reported, so the action is checked before
  // the count.
  EXPECT_EQ(batch({{"dir", d.path()}, {"action", "x"}, {"files", files}}, 400)["msg"], "unknown upload action");
  std::string huge = "{\"dir\":\"" + std::string(kUploadBodyLimit + 1, 'a') + "\"}";
  // A JSON body over the body limit gets 413, where an oversized form gets 400.
  EXPECT_EQ(raw("/files/upload/batch", huge, "application/json").code, 413);

  d.write("taken.txt", "old");
  // Five entries: one installs, one declares 10 bytes but carries 9, one is empty, one hits an
  // existing name, and one has a path that climbs out.
  auto j = batch({{"dir", d.path()},
                  {"files", Json::array({{{"name", "ok.txt"}, {"size", 3}, {"data", base64Encode("abc")}},
                                         {{"name", "bad.txt"}, {"size", 10}, {"data", base64Encode("123456789")}},
                                         {{"name", "empty"}, {"size", 0}, {"data", ""}},
                                         {{"name", "taken.txt"}, {"size", 1}, {"data", base64Encode("n")}},
                                         {{"name", "a/../b"}, {"size", 1}, {"data", base64Encode("n")}}})}});
  const Json& data = j["data"];
  // Success counts ok.txt and the empty file; failed counts the size mismatch and the bad name;
  // the taken name counts only as a conflict.
  EXPECT_EQ(data["success"], 2);
  EXPECT_EQ(data["failed"], 2);
  EXPECT_EQ(data["conflict"], 1);
  EXPECT_EQ(data["files"][1]["error"], "upload size mismatch");
  EXPECT_EQ(data["files"][1]["result"], Json({{"size", 0}}));
  EXPECT_EQ(data["files"][4]["error"], "文件名包含非法路径");
  EXPECT_EQ(d.read("ok.txt"), "abc");
  EXPECT_TRUE(pathExists(d.file("empty")));
  EXPECT_EQ(data["files"][3]["status"], "conflict");
  EXPECT_EQ(data["files"][3]["result"]["conflict"], true);
  // A conflicting entry keeps a session, and its staged file, so a later finish with keep installs
  // it and clears the staging folder.
  std::string id = data["files"][3]["upload_id"];
  EXPECT_TRUE(pathExists(d.file(".vorna-upload-tmp"))) << "the conflicting file stays staged";
  auto k = finish(id, "keep");
  EXPECT_EQ(k["data"]["path"], d.file("taken_1.txt"));
  EXPECT_EQ(d.read("taken_1.txt"), "n");
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));

  // With skip, the taken file is left as it was and the staged copy is discarded at once.
  j = batch({{"dir", d.path()}, {"action", "skip"},
             {"files", Json::array({{{"name", "taken.txt"}, {"size", 1}, {"data", base64Encode("z")}}})}});
  EXPECT_EQ(j["data"]["files"][0]["status"], "skipped");
  EXPECT_EQ(d.read("taken.txt"), "old");
  EXPECT_FALSE(pathExists(d.file(".vorna-upload-tmp")));
}

}  // namespace
}  // namespace vorna::files
