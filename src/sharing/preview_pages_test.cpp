// Preview kinds and answers, and the page builders' escaping and pieces.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/html.h"
#include "sharing/pages.h"
#include "sharing/preview.h"
#include "testing/request.h"
#include "testing/temp_dir.h"

namespace vorna::sharing {
namespace {

// The cases cover case folding, trimming and path names. They also cover the text-name lists:
// ".gitignore" is text but "x.gitignore" is not, since its extension and its stem "x" both miss.
// "makefile.bak" is text through its stem.
TEST(PreviewKind, ByName) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"notes.TS", "text"},     {"movie.mkv", "video"},  {"clip.rmvb", ""},      {"x.gitignore", ""},
      {".gitignore", "text"},   {".env", "text"},        {"Dockerfile", "text"}, {"README", "text"},
      {"makefile.bak", "text"}, {"photo.JPEG", "image"}, {"song.flac", "audio"}, {"archive.zip", ""},
      {" a.md ", "text"},       {"dir/x.py", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(previewKind(c.name), c.kind) << c.name;
}

// The first matching element decides and its last q counts. "*;q=0, gzip" is false because "*"
// comes first. A quoted "0.3" is accepted, while a non-numeric q rejects.
TEST(AcceptsEncoding, Qualities) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},          {"gzip;q=0", false},     {"*;q=0.5", true},         {"identity, gzip;q=abc", false},
      {"br, GZIP", true},      {"", false},             {"deflate", false},        {"gzip;q=\"0.3\"", true},
      {"gzip;q=1;q=0", false}, {"gzip ; Q = 0.1", true}, {"*;q=0, gzip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsEncoding(c.header, "gzip"), c.want) << c.header;
}

// Inflates with a gzip wrapper in one call, into a buffer of twenty times the input plus 1024
// bytes, then trims it to what inflate wrote.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class PreviewServe : public ::testing::Test {
 protected:
  // Writes the file, then serves it through a freshly opened descriptor. An empty accept leaves
  // out the Accept-Encoding header.
  testkit::ResponseRecorder text(const std::string& name, const std::string& content, const std::string& accept) {
    EXPECT_TRUE(dir.write(name, content));
    auto b = testkit::request("GET", "/x");
    if (!accept.empty()) b.header("Accept-Encoding", accept);
    auto r = b.build();
    testkit::ResponseRecorder w;
    servePreviewText(w, r, dir.file(name), files::Fd(::open(dir.file(name).c_str(), O_RDONLY)));
    return w;
  }
  TempDir dir;
};

// 900 bytes plus "<b>" give an envelope under 1024 bytes, so it stays plain even with gzip
// accepted. The markup comes back JSON-escaped.
TEST_F(PreviewServe, TextIsGzippedOnlyWhenLongAndAccepted) {
  std::string body = std::string(900, 'a') + "<b>";
  auto plain = text("a.txt", body, "gzip");
  std::string env = previewTextEnvelope(body);
  ASSERT_LT(env.size(), 1024u);
  EXPECT_EQ(plain.code, 200);
  EXPECT_EQ(plain.result().get("Content-Encoding"), "");
  EXPECT_EQ(plain.body, env);
  EXPECT_NE(plain.body.find("\\u003cb\\u003e"), std::string::npos);

  // 2000 bytes pass the threshold. The body is compressed only when gzip is offered with q above
  // 0, and the unpacked body equals the plain envelope.
  std::string longBody(2000, 'x');
  auto gz = text("b.txt", longBody, "gzip, br");
  EXPECT_EQ(gz.result().get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.result().get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gunzip(gz.body), previewTextEnvelope(longBody));
  EXPECT_EQ(text("c.txt", longBody, "gzip;q=0").result().get("Content-Encoding"), "");
  EXPECT_EQ(text("d.txt", longBody, "").result().get("Content-Encoding"), "");
}

TEST_F(PreviewServe, TextLimitsAndKinds) {
  // Exactly kMaxPreviewText bytes pass, since the check is strictly greater; one byte more is
  // refused with 413.
  EXPECT_EQ(text("exact.txt", std::string(kMaxPreviewText, 'a'), "").code, 200);
  auto big = text("big.txt", std::string(kMaxPreviewText + 1, 'a'), "");
  EXPECT_EQ(big.code, 413);
  EXPECT_NE(big.body.find("text file exceeds 4 MB"), std::string::npos);
  // ".mp4" is a video kind, so the text answer refuses it with 415. An invalid byte comes back as
  // U+FFFD (EF BF BD).
  EXPECT_EQ(text("movie.mp4", "x", "").code, 415);
  auto bad = text("bad.txt", "a\xff" "b", "");
  EXPECT_NE(bad.body.find("a\xef\xbf\xbd" "b"), std::string::npos);
}

TEST_F(PreviewServe, MediaIsSandboxedAndRanged) {
  // A HEIF header under a .jpg name. Bytes 4 to 7 are "ftyp", so the 206 body checks the range and
  // Content-Type checks the content sniffing.
  std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1", 20) + std::string(100, 'z');
  ASSERT_TRUE(dir.write("p.jpg", heic));
  auto r = testkit::request("GET", "/x").header("Range", "bytes=4-7").build();
  testkit::ResponseRecorder w;
  servePreviewMedia(w, r, dir.file("p.jpg"), files::Fd(::open(dir.file("p.jpg").c_str(), O_RDONLY)));
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.body, "ftyp");
  EXPECT_EQ(w.result().get("Content-Type"), "image/heic");
  EXPECT_EQ(w.result().get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(w.result().get("Content-Disposition"), "inline");
  testkit::ResponseRecorder w2;
  auto r2 = testkit::request("GET", "/x").build();
  // An invalid descriptor with a .txt name: the media-type check runs first, so the answer is 415,
  // not 404.
  servePreviewMedia(w2, r2, dir.file("a.txt"), files::Fd(-1));
  EXPECT_EQ(w2.code, 415);
}

// Sizes under 1024 are whole bytes, KB and MB take one decimal, and GB takes two. Icons go by the
// last extension, and image icons join the asset base without doubling its slash.
TEST(Pages, SizesAndIcons) {
  EXPECT_EQ(shareFmtSize(1023), "1023 B");
  EXPECT_EQ(shareFmtSize(1024), "1.0 KB");
  EXPECT_EQ(shareFmtSize(1048576), "1.0 MB");
  EXPECT_EQ(shareFmtSize(1073741824), "1.00 GB");
  EXPECT_EQ(shareFileIcon("report.PDF", "/b"), "&#128213;");
  EXPECT_EQ(shareFileIcon("archive.tar.gz", "/b"), "&#128230;");
  EXPECT_EQ(shareFileIcon("photo.JPEG", "/b/"),
            "<img class=\"share-file-icon\" src=\"/b/icons/filetypes/image-sunset.svg\" alt=\"\">");
  EXPECT_EQ(shareFileIcon("noext", "/b"), "&#128196;");
  EXPECT_EQ(pageAssetBase("  "), "/@admin");
}

// Puts one markup string into every field the builders print. Each page must show it only in
// htmlEscape form, never name the admin path in an attribute, and load the preview script with the
// asset version.
TEST(Pages, EveryInsertedValueIsEscaped) {
  const std::string evil = "<b>&\"'";
  Share s;
  s.Token = "0123456789abcdef";
  s.Name = evil;
  s.Description = evil + "\nline";
  s.UseExpire = true;
  ShareDirEntry row{evil, false, 5, "/@share/x/" + evil, "text", "/u" + evil, evil, "/d" + evil};
  ShareDirEntry folder{evil, true, 0, "/h" + evil, "", "", "", ""};
  WebSite site;
  site.Name = evil;
  std::vector<ShareDirEntry> rows = {row, folder};
  std::vector<std::string> pages = {
      buildMessagePage(kPublicAssetBase, evil, evil),
      buildUnlockPage(kPublicAssetBase, s),
      buildShareFilePage(kPublicAssetBase, FileFacts{evil + ".txt", 3, 0}, s),
      buildShareDir(kPublicAssetBase, evil + "/", rowsOf(rows), s, "/p" + evil),
      buildWebDir(kPublicAssetBase, "/" + evil + "/", rowsOf(rows), site, "/p" + evil),
  };
  for (const auto& p : pages) {
    EXPECT_EQ(p.find(evil), std::string::npos) << p;
    EXPECT_EQ(p.find("<b>&"), std::string::npos);
    EXPECT_NE(p.find(htmlEscape(evil)), std::string::npos);
    EXPECT_EQ(p.find("=\"/@admin"), std::string::npos);
    EXPECT_NE(p.find("/@vorna/public/js/public-preview.js?v=20261020e"), std::string::npos);
  }
}

TEST(Pages, FolderPagePieces) {
  Share s;
  s.Token = "0123456789abcdef";
  s.Name = "docs";
  s.Description = "   ";
  // An empty folder shows the empty notice instead of a table. A blank description adds no
  // description block, and the zip link is built from the token.
  std::string empty = buildShareDir(kPublicAssetBase, "", DirRows{}, s, "");
  EXPECT_NE(empty.find("<div class=\"empty\">空目录</div>"), std::string::npos);
  EXPECT_EQ(empty.find("<table>"), std::string::npos);
  EXPECT_EQ(empty.find("class=\"c-desc\""), std::string::npos);
  EXPECT_NE(empty.find("href=\"/@share/0123456789abcdef/_/zip\""), std::string::npos);
  ShareDirEntry row{"a b.txt", false, 2048, "/t", "text", "/@share/t/_/text/a%20b.txt", "sub/a b.txt", "/dl"};
  std::vector<ShareDirEntry> one = {row};
  // The title joins the share name with the shown path minus its trailing slash, and 2048 bytes
  // print as "2.0 KB".
  std::string page = buildShareDir(kPublicAssetBase, "sub/", rowsOf(one), s, "/@share/0123456789abcdef/");
  EXPECT_NE(page.find("data-public-preview data-preview-url=\"/@share/t/_/text/a%20b.txt\" data-preview-kind=\"text\" "
                      "data-preview-name=\"a b.txt\" data-preview-path=\"sub/a b.txt\""),
            std::string::npos);
  EXPECT_NE(page.find("<title>docs / sub · Vorna</title>"), std::string::npos);
  EXPECT_NE(page.find("data-open-link=\"a b.txt\""), std::string::npos);
  EXPECT_NE(page.find("2.0 KB"), std::string::npos);
  // A long folder page goes out in pieces.
  std::vector<ShareDirEntry> many(2000, row);
  size_t flushed = 0;
  // 2000 rows pass 64 KiB, so the callback runs and clears each chunk it takes. The returned
  // remainder still ends the page.
  std::string rest = buildShareDir(kPublicAssetBase, "", rowsOf(many), s, "", [&](std::string& chunk) {
    flushed += chunk.size();
    chunk.clear();
  });
  EXPECT_GT(flushed, 0u);
  EXPECT_NE(rest.find("</html>"), std::string::npos);
}

}  // namespace
}  // namespace vorna::sharing
