/*
 * Tests the multipart code on complete in-memory bodies: multipartBoundary on accepted and refused
 * Content-Type values, MultipartReader on contents that hold delimiter-like bytes, on every
 * chunking of the body, and on each kind of limit and malformed input, and readMultipartForm on
 * keeping small files in memory and spilling large ones. chromiumBody builds a body in the layout
 * a browser sends, and multipartRequest wraps it in a POST whose Content-Type carries kB.
 * TrickleBody replaces the request body to control how many bytes each read returns, so the same
 * body can be fed one byte at a time or all at once.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "testing/response_recorder.h"

namespace vorna::http {
namespace {

// One boundary is shared by every test: chromiumBody writes it into the body and multipartRequest
// names it in the Content-Type, so the two always agree.
constexpr const char* kB = "----WebKitFormBoundaryq7Xz3aYb9cD1eF2g";

// Each part is "--" + kB, CRLF, a Content-Disposition line (plus filename and an image/png
// Content-Type for files), a blank line, the content and a CRLF; the body ends with "--" + kB +
// "--" and CRLF. The CRLF after each content belongs to the next delimiter, so the reader must
// return the content without it.
std::string chromiumBody(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // name, filename ("" for a text field), content
  std::string s;
  for (const auto& [name, file, data] : parts) {
    s.append("--").append(kB).append("\r\n");
    s += "Content-Disposition: form-data; name=\"" + name + "\"";
    if (!file.empty()) s += "; filename=\"" + file + "\"\r\nContent-Type: image/png";
    s += "\r\n\r\n" + data + "\r\n";
  }
  s += std::string("--") + kB + "--\r\n";
  return s;
}

// contentLength is set from the body so forRequest sees an announced length it can check against
// maxBodyBytes before reading.
Request multipartRequest(std::string body, std::string contentType = std::string("multipart/form-data; boundary=") + kB) {
  auto r = ::vorna::testing::makeRequest("POST", "/upload", {{"Content-Type", contentType}}, body);
  r.contentLength = int64_t(body.size());
  return r;
}

// A body that hands out its bytes a few at a time, as a slow client would.
class TrickleBody : public RequestBody {
 public:
  TrickleBody(std::string d, size_t step) : d_(std::move(d)), step_(step) {}
  Result<size_t> read(char* buf, size_t n) override {
    // k is the smallest of what was asked, the step and what is left, so each call hands out at
    // most `step` bytes and returns 0 once the data is used up, which the reader takes as the end
    // of the body.
    size_t k = std::min({n, step_, d_.size() - pos_});
    std::memcpy(buf, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t step_, pos_ = 0;
};

TEST(MultipartBoundary, AcceptsTheRFCAlphabetAndRefusesHostileOnes) {
  EXPECT_EQ(*multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*multipartBoundary("Multipart/Form-Data; boundary=\"a b'()+_,-./:=?\""), "a b'()+_,-./:=?");
  for (const char* bad : {
           "multipart/form-data",                               // no boundary
           "multipart/mixed; boundary=abc",                     // not a form
           "multipart/form-data; boundary=",                    // empty
           "multipart/form-data; boundary=\"abc \"",            // trailing blank
           "multipart/form-data; boundary=\"a\\\"b\"",          // quote inside
           "multipart/form-data; boundary=\"a\r\nb\"",          // line break inside
           "multipart/form-data; boundary=abc; boundary=def",   // repeated
           "application/json",
       }) {
    auto b = multipartBoundary(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().is(kMultipartMalformed)) << bad;
  }
  // 71 characters are one past the 70 allowed; the next line shows exactly 70 still passes.
  EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_TRUE(multipartBoundary("multipart/form-data; boundary=" + std::string(70, 'a')));
}

TEST(MultipartReader, ReadsWhatChromiumSends) {
  // The content holds "\r\n--" followed by other text: the start of a delimiter without the
  // boundary, so the reader must pass those bytes through as content rather than end the part
  // there.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\r\n--", 4) + "not the boundary";
  auto r = multipartRequest(chromiumBody({{"kind", "", "icon"}, {"file", "a%22b%22.png", png}}));
  auto rd = MultipartReader::forRequest(r);
  ASSERT_TRUE(rd);
  auto p = (*rd)->next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName(), "kind");
  EXPECT_FALSE((*p)->hasFileName());
  EXPECT_EQ(*(*p)->readAll(100), "icon");
  p = (*rd)->next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName(), "file");
  // The percent-escapes in the filename come back as sent; the reader does not decode them.
  EXPECT_EQ((*p)->fileName(), "a%22b%22.png");
  EXPECT_EQ((*p)->header().get("Content-Type"), "image/png");
  EXPECT_EQ(*(*p)->readAll(SIZE_MAX), png);
  p = (*rd)->next();
  ASSERT_TRUE(p);
  // After the closing delimiter next() succeeds with a null part instead of failing.
  EXPECT_EQ(*p, nullptr);
}

TEST(MultipartReader, SameResultWhateverTheChunkingOfTheBody) {
  std::string big(100000, 'x');
  // A '\r' every 997 bytes puts a possible delimiter start at many offsets, so with each chunk
  // size some of them land at a chunk edge.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = '\r';
  // The text before the first boundary line is a preamble that the reader skips.
  std::string body = "preamble\r\n" + chromiumBody({{"file", "f.bin", big}, {"note", "", "n"}});
  // Steps run from one byte per read up to more than the whole body in a single read.
  for (size_t step : {1, 7, 45, 4096, 1 << 20}) {
    auto rd = MultipartReader(std::make_shared<TrickleBody>(body, step), kB);
    auto p = rd.next();
    ASSERT_TRUE(p && *p) << step;
    std::string got;
    char buf[333];
    for (;;) {
      // With one-byte chunks the part is also read one byte at a time, so no read ever has a
      // second byte to fall back on.
      auto n = (*p)->read(buf, step == 1 ? 1 : sizeof buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, big) << step;
    p = rd.next();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(*(*p)->readAll(10), "n");
    EXPECT_EQ(*rd.next(), nullptr);
  }
}

// Views of the reader's own buffer give the same bytes as copying reads,
// however the body arrives and however much is asked for at a time; large
// parts make the reader's fills grow, so the delimiter lands across them.
TEST(MultipartReader, ViewsGiveTheSameBytesAsReads) {
  // Three mebibytes of varied bytes, with a '\r' every 4093 bytes, make the part larger than the
  // reader's early fills, so several delimiter-like starts land across fill edges.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) % 251);
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = '\r';
  std::string body = chromiumBody({{"file", "f.bin", big}, {"note", "", "n"}});
  for (size_t step : {size_t(7), size_t(65536), size_t(1) << 22}) {
    for (size_t want : {size_t(1), size_t(5000), size_t(1) << 22}) {
      // Seven-byte chunks read one byte at a time would take millions of calls and cover nothing
      // the other pairs miss.
      if (step == 7 && want == 1) continue;  // millions of calls, nothing new
      auto rd = MultipartReader(std::make_shared<TrickleBody>(body, step), kB);
      auto p = rd.next();
      ASSERT_TRUE(p && *p);
      std::string got;
      for (;;) {
        auto v = (*p)->readView(want);
        ASSERT_TRUE(v) << v.error().message();
        if (v->empty()) break;
        // A view never holds more than was asked for, even when the reader's buffer holds more.
        ASSERT_LE(v->size(), want);
        got.append(*v);
      }
      // The strings are compared with == inside EXPECT_TRUE, so a failure reports the step, the
      // request size and the length read rather than two 3 MiB strings.
      EXPECT_TRUE(got == big) << step << " " << want << " " << got.size();
      p = rd.next();
      ASSERT_TRUE(p && *p);
      EXPECT_EQ(*(*p)->readAll(10), "n");
      EXPECT_EQ(*rd.next(), nullptr);
    }
  }
}

// The first part's 50000 bytes are never read; the second next() must skip them and still find
// part "b".
TEST(MultipartReader, UnreadPartsAreSkipped) {
  auto r = multipartRequest(chromiumBody({{"a", "", std::string(50000, 'a')}, {"b", "", "B"}}));
  auto rd = MultipartReader::forRequest(r);
  ASSERT_TRUE(rd);
  ASSERT_TRUE((*rd)->next());
  auto p = (*rd)->next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName(), "b");
  EXPECT_EQ(*(*p)->readAll(10), "B");
}

// Each case is run by reading every part to its end and must fail with the given kind of error;
// the checks run against whichever of next() or read() reports it first.
TEST(MultipartReader, LimitsHold) {
  struct Case {
    const char* what;
    std::string body;
    MultipartLimits limits;
    std::string_view kind;
  };
  MultipartLimits small;
  small.maxBodyBytes = 1000;
  MultipartLimits fewParts;
  fewParts.maxParts = 3;
  MultipartLimits shortHeaders;
  shortHeaders.maxHeaderBytes = 200;
  std::vector<std::tuple<std::string, std::string, std::string>> many(10, {"x", "", "1"});
  // A single header line of 100000 bytes, read with maxHeaderBytes of 200, must stop as too large
  // rather than malformed.
  std::string longHeader = std::string("--") + kB + "\r\nX-Pad: " + std::string(100000, 'p') + "\r\n\r\nx\r\n--" + kB + "--";
  std::vector<Case> cases = {
      {"body over its limit", chromiumBody({{"f", "f", std::string(5000, 'z')}}), small, kMultipartTooLarge},
      {"too many parts", chromiumBody(many), fewParts, kMultipartTooLarge},
      {"header block over its limit", longHeader, shortHeaders, kMultipartTooLarge},
      {"header block without end", std::string("--") + kB + "\r\nX-A: b", {}, kMultipartMalformed},
      {"body cut inside a part", std::string("--") + kB + "\r\n\r\nabc", {}, kMultipartMalformed},
      {"no boundary at all", "hello world", {}, kMultipartMalformed},
      {"garbage after a boundary", std::string("--") + kB + "xyz\r\n\r\n", {}, kMultipartMalformed},
      {"header line without colon", std::string("--") + kB + "\r\nnocolon\r\n\r\nx\r\n--" + kB + "--", {},
       kMultipartMalformed},
      {"broken disposition", std::string("--") + kB + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--" + kB +
                                 "--",
       {}, kMultipartMalformed},
  };
  for (const auto& c : cases) {
    MultipartReader rd(std::make_shared<StringRequestBody>(c.body), kB, c.limits);
    Error err;
    bool failed = false;
    // At most 100 parts are tried, and each part is drained with read() until 0, so an error may
    // surface while finding a part or while reading its content.
    for (int i = 0; i < 100 && !failed; i++) {
      auto p = rd.next();
      if (!p) {
        err = p.error();
        failed = true;
        break;
      }
      if (!*p) break;
      char buf[512];
      for (;;) {
        auto n = (*p)->read(buf, sizeof buf);
        if (!n) {
          err = n.error();
          failed = true;
          break;
        }
        if (*n == 0) break;
      }
    }
    ASSERT_TRUE(failed) << c.what;
    EXPECT_TRUE(err.is(c.kind)) << c.what << ": " << err.message();
    // Whatever the failure, the reader never reports more bytes read than the body holds.
    EXPECT_LE(rd.bytesRead(), c.body.size()) << c.what;
  }
}

// An announced length of 1 GiB against a 1 MiB limit is refused by forRequest itself, before any
// of the one-byte body is read.
TEST(MultipartReader, AnnouncedLengthOverTheLimitIsRefusedBeforeReading) {
  auto r = multipartRequest("x");
  r.contentLength = 1 << 30;
  MultipartLimits l;
  l.maxBodyBytes = 1 << 20;
  auto rd = MultipartReader::forRequest(r, l);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().is(kMultipartTooLarge));
  EXPECT_NE(rd.error().message().find("too large"), std::string::npos);
}

// Spaces and tabs after the boundary are allowed before its CRLF, a header line may continue on
// the next line after a leading space, and a part with an empty header block still reads, with an
// empty form name.
TEST(MultipartReader, ToleratesPaddingFoldedHeadersAndEmptyHeaderBlocks) {
  std::string body = std::string("--") + kB + " \t\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nA\r\n--" + kB +
                     "\r\n\r\nanon\r\n--" + kB + "--";
  MultipartReader rd(std::make_shared<StringRequestBody>(body), kB);
  auto p = rd.next();
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->formName(), "a");
  EXPECT_EQ(*(*p)->readAll(10), "A");
  p = rd.next();
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->formName(), "");
  EXPECT_EQ(*(*p)->readAll(10), "anon");
  EXPECT_EQ(*rd.next(), nullptr);
}

// With maxMemory at 1000, the 4-byte file stays in `data` while the 300000-byte file goes to a
// temporary file; read(10) fails because that file is longer than 10 bytes, and leaving the block
// destroys the form, which removes the file.
TEST(MultipartForm, ValuesInMemoryAndLargeFilesSpilledThenRemoved) {
  std::string big(300000, 'q');
  auto r = multipartRequest(chromiumBody({{"v", "", "1"}, {"small", "s.txt", "tiny"}, {"big", "b.bin", big}}));
  MultipartFormOptions o;
  o.maxMemory = 1000;
  std::string spilled;
  {
    auto form = readMultipartForm(r, o);
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ(form->values["v"], std::vector<std::string>{"1"});
    ASSERT_NE(form->file("small"), nullptr);
    EXPECT_EQ(form->file("small")->data, "tiny");
    const MultipartFile* f = form->file("big");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, int64_t(big.size()));
    ASSERT_FALSE(f->tempPath.empty());
    spilled = f->tempPath;
    EXPECT_EQ(*f->read(1 << 20), big);
    EXPECT_FALSE(f->read(10));
  }
  EXPECT_FALSE(pathExists(spilled));
}

// A 5000-byte file against a maxFileBytes of 4999 is one byte over, enough to fail the whole form
// as too large.
TEST(MultipartForm, OneFileOverItsLimitFails) {
  auto r = multipartRequest(chromiumBody({{"big", "b.bin", std::string(5000, 'q')}}));
  MultipartFormOptions o;
  o.maxFileBytes = 4999;
  auto form = readMultipartForm(r, o);
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().is(kMultipartTooLarge));
}

}  // namespace
}  // namespace vorna::http
