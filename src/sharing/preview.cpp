/*
 * Decides from a file name whether a browser can preview a file, and answers preview requests for
 * files that are already open. previewKind checks the media type table first, then the text
 * extension list, then whole text file names. servePreviewText accepts only the "text" kind and
 * reads at most kMaxPreviewText bytes into a JSON envelope, which it gzips when the envelope is
 * long enough and acceptsEncoding allows. servePreviewMedia takes the type from the name, may
 * refine it from the file's bytes, then hands the descriptor to serveOpenFile. Nothing is kept
 * between calls.
 */
#include "sharing/preview.h"

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"
#include "core/reply.h"
#include "files/media_type.h"
#include "sharing/open_file.h"

namespace vorna::sharing {
namespace {

// Lower-case extensions with their dot, as fileExtension returns them. previewKind lower-cases the
// name before looking here, so "notes.TS" matches ".ts".
constexpr std::array<std::string_view, 62> kTextExtensions{
    ".adoc", ".astro", ".bash", ".bat", ".c",      ".cc",     ".cfg",      ".cmd",   ".conf",     ".cpp",
    ".cs",   ".css",   ".csv",  ".cxx", ".env",    ".go",     ".graphql",  ".gql",   ".h",        ".hpp",
    ".htm",  ".html",  ".ini",  ".java", ".js",    ".json",   ".jsonc",    ".jsx",   ".kt",       ".kts",
    ".less", ".log",   ".lua",  ".markdown", ".md", ".mjs",   ".php",      ".properties", ".proto", ".ps1",
    ".py",   ".rb",    ".rs",   ".rst", ".sass",   ".scss",   ".sh",       ".sql",   ".svelte",   ".swift",
    ".tex",  ".toml",  ".ts",   ".tsv", ".tsx",    ".txt",    ".vue",      ".xhtml", ".xml",      ".yaml",
    ".yml",  ".zsh"};

constexpr std::array<std::string_view, 10> kTextFileNames{".editorconfig", ".gitattributes", ".gitignore", ".npmignore",
                                                          "changelog",     "dockerfile",     "license",    "makefile",
                                                          "notice",        "readme"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// Compresses in one shot at level 1 with a gzip wrapper. The output is sized from deflateBound
// plus slack so that a single Z_FINISH call can end the stream; any other result fails rather than
// retrying.
Result<std::string> gzipFast(std::string_view in) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflateInit2");
  std::string out;
  out.resize(deflateBound(&zs, uLong(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("deflate");
  out.resize(n);
  return out;
}

}  // namespace

// Only the last element after "/" or "\\" is used, so a dot in a folder name is never taken.
// "a.b/c" gives "", ".gitignore" gives ".gitignore", and "archive.tar.gz" gives ".gz".
std::string fileExtension(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

std::string previewKind(std::string_view name) {
  std::string n = toLower(trimSpace(name));
  std::string ext = fileExtension(n);
  // Media wins over the text lists: an image/, video/ or audio/ type from the media table returns
  // that family.
  std::string mt = files::previewMediaMimeType(n);
  for (std::string_view k : {"image", "video", "audio"})
    if (hasPrefix(mt, std::string(k) + "/")) return std::string(k);
  if (!ext.empty() && in(kTextExtensions, ext)) return "text";
  // The bare name is matched whole and by its stem. For "makefile.bak", ".bak" is not a text
  // extension, but the stem "makefile" is a text name.
  std::string base = lastElement(n);
  if (auto slash = base.find_last_of('\\'); slash != std::string::npos) base = base.substr(slash + 1);
  std::string stem = base.substr(0, base.size() - fileExtension(base).size());
  if (in(kTextFileNames, base) || in(kTextFileNames, stem)) return "text";
  return "";
}

bool acceptsEncoding(std::string_view header, std::string_view encoding) {
  // The first element whose name is the encoding or "*" decides. So "*;q=0, gzip" answers false,
  // because "*" comes first.
  for (const auto& element : split(header, ",")) {
    auto params = split(element, ";");
    std::string name = toLower(trimSpace(params[0]));
    if (!equalFold(name, encoding) && name != "*") continue;
    double q = 1;
    // Each q parameter is parsed and the last one wins, so "gzip;q=1;q=0" is false. A quoted value
    // is unquoted. An empty, partly numeric, out-of-range or NaN value rejects the request.
    for (size_t i = 1; i < params.size(); i++) {
      auto eq = params[i].find('=');
      std::string key = trimSpace(params[i].substr(0, eq));
      if (!equalFold(key, "q")) continue;
      std::string v = eq == std::string::npos ? "" : trimSpace(params[i].substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      char* end = nullptr;
      errno = 0;
      double parsed = v.empty() ? 0 : std::strtod(v.c_str(), &end);
      if (v.empty() || end != v.c_str() + v.size() || errno != 0 || parsed != parsed) return false;
      q = parsed;
    }
    return q > 0;
  }
  return false;
}

std::string previewTextEnvelope(std::string_view bytes) {
  Json data = Json::object();
  data["content"] = std::string(bytes);  // dumpHTMLSafe replaces invalid UTF-8
  data["size"] = int64_t(bytes.size());
  Json env = Json::object();
  env["code"] = 0;
  env["data"] = std::move(data);
  return dumpHTMLSafe(env);
}

void servePreviewText(http::ResponseWriter& w, http::Request& r, std::string_view name, files::Fd fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode))
    return core::jsonError(w, "file not found or unreadable", 404);
  if (previewKind(lastElement(name)) != "text") return core::jsonError(w, "unsupported text format", 415);
  if (st.st_size > kMaxPreviewText) return core::jsonError(w, "text file exceeds 4 MB", 413);
  // One byte beyond the limit is read, so a file that grew after fstat is still caught by the
  // second check.
  std::string buf(size_t(kMaxPreviewText) + 1, '\0');
  auto got = files::preadFull(fd.get(), buf.data(), buf.size(), 0);
  if (!got) return core::jsonError(w, "failed to read text file", 500);
  if (int64_t(*got) > kMaxPreviewText) return core::jsonError(w, "text file exceeds 4 MB", 413);
  buf.resize(*got);
  std::string body = previewTextEnvelope(buf);
  // The raw copy is released before sending, so only the envelope (and maybe its gzip) stays in
  // memory.
  buf.clear();
  buf.shrink_to_fit();
  auto& h = w.header();
  h.set("Content-Type", "application/json; charset=utf-8");
  h.set("Cache-Control", "private, max-age=300");
  h.set("Vary", "Accept-Encoding");
  // Envelopes under kGzipMinLength go out plain even when gzip is accepted.
  if (body.size() >= kGzipMinLength && acceptsEncoding(r.header.get("Accept-Encoding"), "gzip")) {
    auto gz = gzipFast(body);
    if (!gz) return core::jsonError(w, "failed to compress text preview", 500);
    h.set("Content-Encoding", "gzip");
    h.set("Content-Length", std::to_string(gz->size()));
    w.writeHeader(200);
    if (r.method != "HEAD") w.write(*gz);
    return;
  }
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(body);
}

void servePreviewMedia(http::ResponseWriter& w, http::Request& r, std::string_view name, files::Fd fd) {
  std::string type = files::previewMediaMimeType(name);
  // The name decides first: a name with no preview media type gets 415 before the descriptor is
  // even checked.
  if (type.empty()) return core::jsonError(w, "unsupported media format", 415);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::jsonError(w, "file not found or unreadable", 404);
  // The file's bytes can override the name's type; for example, HEIF data named .jpg is sent as
  // image/heic.
  type = files::detectPreviewMediaType(fd.get(), type);
  auto& h = w.header();
  h.set("Content-Type", type);
  h.set("Content-Disposition", "inline");
  h.set("Cache-Control", "private, max-age=300");
  setInlineSafety(w);
  serveOpenFile(w, r, std::move(fd), st, lastElement(name));
}

}  // namespace vorna::sharing
