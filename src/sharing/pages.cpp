/*
 * Renders the public HTML pages of share links and hosted web-site directories: the message,
 * unlock, single-file and directory-listing pages. Every builder starts with openPage, which emits
 * the head from sharePageHead and the outer wrapper, and ends with closePage. User text enters the
 * markup through esc. Small pages are built whole and sent by writeHTML. Directory pages take a
 * PageFlush callback, so appendTable can hand each 64 KiB of markup to a PageStream; the stream
 * sends the headers with the first piece, can gzip the output, and writes the builder's returned
 * tail last.
 */
#include "sharing/pages.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>

#include "base/html.h"
#include "base/json.h"
#include "base/strings.h"
#include "sharing/preview.h"

namespace vorna::sharing {
namespace {

// This is the flush threshold for listings: once the buffer reaches 64 << 10 = 65,536 bytes,
// maybeFlush hands it to the callback.
constexpr size_t kFlushAt = 64 << 10;

// sharePageHead inlines this style into every page's head; the class names here are the ones the
// builders below emit.
const char* const kStyle = R"CSS(:root{--bg:#0d1117;--card:#161b22;--border:#30363d;--text:#e6edf3;--muted:#8b949e;--accent:#58a6ff;--accent2:#1f6feb;--radius:8px}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,"PingFang SC","Hiragino Sans GB","Microsoft YaHei","WenQuanYi Micro Hei",sans-serif;font-size:14px;line-height:1.6}
a{color:var(--accent);text-decoration:none}a:hover{text-decoration:underline}
.wrap{max-width:760px;margin:0 auto;padding:32px 18px 60px}
.brand{font-size:13px;color:var(--muted);margin-bottom:14px}.brand b{color:var(--accent);font-weight:600}
.card{background:var(--card);border:1px solid var(--border);border-radius:var(--radius);padding:26px}
.c-title{font-size:18px;font-weight:600;margin:0 0 6px;word-break:break-word}
.c-sub{color:var(--muted);font-size:13px;margin:0}
.c-desc{background:rgba(88,166,255,.08);border-left:3px solid var(--accent);border-radius:6px;font-size:13px;line-height:1.7;padding:10px 12px;margin:12px 0;white-space:pre-wrap;word-break:break-word}
.btn{display:inline-block;background:var(--accent2);color:#fff;border:0;border-radius:6px;padding:9px 20px;cursor:pointer;font-size:14px}
.btn:hover{background:#388bfd;text-decoration:none}
.btn.big{padding:12px 28px;font-size:15px}
.btn.ghost{background:transparent;border:1px solid var(--border);color:var(--text)}
.btn.block{display:block;width:100%}
.err{color:#f85149;font-size:12px;min-height:18px}
.fileicon{font-size:44px}.fileicon .share-file-icon{width:52px;height:52px;display:block;margin:0 auto}
.fmeta{color:var(--muted);font-size:13px}
.center{text-align:center}
input[type=password]{width:100%;padding:9px 12px;border-radius:6px;border:1px solid var(--border);background:var(--bg);color:var(--text);font-size:14px;margin-top:14px}
table{width:100%;table-layout:fixed;border-collapse:collapse}
td,th{padding:8px 6px;border-bottom:1px solid var(--border);text-align:left;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
th{color:var(--muted);font-weight:500;font-size:12px}
.ico{width:26px}.ico img{width:20px;height:20px}
.sz{width:110px;text-align:right;color:var(--muted);font-size:12px;white-space:nowrap}
.act{width:84px}
.act-row{display:flex;justify-content:flex-end;gap:6px}
.download-button{display:inline-flex;align-items:center;justify-content:center;width:30px;height:30px;border:1px solid var(--border);border-radius:6px;background:transparent;color:var(--muted);cursor:pointer;padding:0}
.download-button:hover{color:var(--accent);text-decoration:none}
.copy-link-button svg{width:15px;height:15px}
.up{display:inline-block;margin-bottom:10px}
.empty{padding:30px;text-align:center;color:var(--muted)}
.crumb{color:var(--muted);font-size:13px;word-break:break-all}
@media (max-width:520px){.ico{width:22px}.sz{width:72px;font-size:11px}.act{width:72px}.download-button{width:28px;height:28px}.act-row{gap:5px}}
)CSS";

// The link icon is drawn once per page and used by every row.
const char* const kLinkIconSymbol =
    "<svg style=\"display:none\" aria-hidden=\"true\"><symbol id=\"vorna-link-icon\" viewBox=\"0 0 24 24\" "
    "fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<path d=\"M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71\"/><path d=\"M14 11a5 5 0 0 0-7.54-.54l-3 "
    "3a5 5 0 0 0 7.07 7.07l1.71-1.71\"/></symbol></svg>";
// Each row refers to the hidden symbol by id, so the icon draws only where kLinkIconSymbol is also
// on the page; appendTable places it before the table.
const char* const kLinkIcon =
    "<svg aria-hidden=\"true\" viewBox=\"0 0 24 24\" width=\"15\" height=\"15\"><use href=\"#vorna-link-icon\"/></svg>";

// Every piece of user text that enters a page in this file goes through this htmlEscape wrapper.
std::string esc(std::string_view s) { return htmlEscape(s); }

void appendEsc(std::string& out, std::string_view s) { out += htmlEscape(s); }

// A row with both a preview URL and a kind becomes a preview anchor whose data attributes feed the
// page script; otherwise it is a plain link to Href. The preview path falls back to the name when
// it is empty.
void appendDirNameLink(std::string& h, const ShareDirEntry& row) {
  h += "<a href=\"";
  appendEsc(h, row.Href);
  if (row.PreviewURL.empty() || row.PreviewKind.empty()) {
    h += "\">";
  } else {
    h += "\" data-public-preview data-preview-url=\"";
    appendEsc(h, row.PreviewURL);
    h += "\" data-preview-kind=\"";
    appendEsc(h, row.PreviewKind);
    h += "\" data-preview-name=\"";
    appendEsc(h, row.Name);
    h += "\" data-preview-path=\"";
    appendEsc(h, row.PreviewPath.empty() ? row.Name : row.PreviewPath);
    h += "\">";
  }
  appendEsc(h, row.Name);
  h += "</a>";
}

// Directories get an empty action cell. Files get a copy-link button when they have a preview kind
// and a download anchor when they have a download URL, so a file with neither gets an empty
// act-row div.
void appendDownloadCell(std::string& h, const ShareDirEntry& row) {
  if (row.IsDir) {
    h += "<td class=\"act\"></td>";
    return;
  }
  h += "<td class=\"act\"><div class=\"act-row\">";
  if (!row.PreviewKind.empty()) {
    h += "<button type=\"button\" class=\"download-button copy-link-button\" data-open-link=\"";
    appendEsc(h, row.Name);
    h += "\" title=\"复制预览链接 ";
    appendEsc(h, row.Name);
    h += "\" aria-label=\"复制预览链接 ";
    appendEsc(h, row.Name);
    h += "\">";
    h += kLinkIcon;
    h += "</button>";
  }
  if (!row.DownloadURL.empty()) {
    h += "<a class=\"download-button\" href=\"";
    appendEsc(h, row.DownloadURL);
    h += "\" title=\"Download ";
    appendEsc(h, row.Name);
    h += "\" aria-label=\"Download ";
    appendEsc(h, row.Name);
    h += "\"><span aria-hidden=\"true\">&#11015;</span></a>";
  }
  h += "</div></td>";
}

// The token is escaped because the result goes straight into attributes; callers append the
// endpoint after the trailing slash.
std::string shareBase(const Share& s) { return "/@share/" + esc(s.Token) + "/"; }

// wrapStyle is inserted unescaped; every caller here passes a literal such as a max-width.
void openPage(std::string& h, std::string_view title, std::string_view assetBase, std::string_view wrapStyle) {
  h += sharePageHead(title, assetBase);
  h += "<div class=\"wrap\"";
  if (!wrapStyle.empty()) {
    h += " style=\"";
    h += wrapStyle;
    h += "\"";
  }
  h += "><div class=\"brand\"><b>Vorna</b> · 文件分享</div>";
}

// Closes the card each builder opened, then the .wrap from openPage, then body and html.
void closePage(std::string& h) { h += "</div></div></body></html>"; }

// Without a callback the whole page stays in one buffer. The callbacks in this file clear h after
// sending it, so the threshold is measured again from empty.
void maybeFlush(std::string& h, const PageFlush& flush) {
  if (flush && h.size() >= kFlushAt) flush(h);
}

// A count of zero gives an empty-directory notice and no icon symbol. Otherwise each index is
// fetched by value through rows.at, and directories show dirSize in place of a size. The flush
// check runs after each complete row, so no piece ends in the middle of a row.
void appendTable(std::string& h, const DirRows& rows, std::string_view dirSize, const PageFlush& flush) {
  if (rows.count == 0) {
    h += "<div class=\"empty\">空目录</div>";
    return;
  }
  h += kLinkIconSymbol;
  h += "<table><thead><tr><th class=\"ico\"></th><th class=\"name\">名称</th><th class=\"sz\">大小</th>"
       "<th class=\"act\"></th></tr></thead><tbody>";
  for (size_t i = 0; i < rows.count; i++) {
    const ShareDirEntry row = rows.at(i);
    h += "<tr><td class=\"ico\">";
    h += row.IsDir ? "&#128193;" : "&#128196;";
    h += "</td><td class=\"name\">";
    appendDirNameLink(h, row);
    h += "</td><td class=\"sz\">";
    if (row.IsDir) {
      h += dirSize;
    } else {
      h += shareFmtSize(row.Size);
    }
    h += "</td>";
    appendDownloadCell(h, row);
    h += "</tr>";
    maybeFlush(h, flush);
  }
  h += "</tbody></table>";
}

// Drops at most one trailing slash: "a/b//" becomes "a/b/".
std::string trimTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Sends the headers and the whole body in one write, marked no-store so the page is never cached.
void writeHTML(http::ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(body);
}

// Writes a page in pieces: the head goes out with the first piece, gzip-
// compressed (level 1) when the client takes it.
class PageStream {
 public:
  // A windowBits value of 15 + 16 asks zlib for a gzip wrapper. If setup fails, gzip_ is cleared
  // before any header names an encoding, so the page goes out uncompressed.
  PageStream(http::ResponseWriter& w, bool gzip) : w_(w), gzip_(gzip) {
    if (gzip_ && deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) gzip_ = false;
  }
  ~PageStream() {
    if (gzip_) deflateEnd(&zs_);
  }
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // The first call, detected by a zero status, sends the headers. Vary is set even without gzip
  // because the choice depends on Accept-Encoding. The chunk is cleared on every path, so the
  // builder refills it from empty.
  void write(std::string& chunk, bool last) {
    if (w_.status() == 0) {
      w_.header().set("Content-Type", "text/html; charset=utf-8");
      w_.header().set("Cache-Control", "no-store");
      w_.header().set("Vary", "Accept-Encoding");
      if (gzip_) w_.header().set("Content-Encoding", "gzip");
      w_.writeHeader(200);
    }
    if (!gzip_) {
      w_.write(chunk);
      chunk.clear();
      return;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(chunk.data());
    zs_.avail_in = uInt(chunk.size());
    char out[32 << 10];
    int rc;
    // Deflates into a 32 KiB buffer until the input is used up. A full output buffer means more
    // output may be pending, and on the last piece Z_OK rather than Z_STREAM_END means the trailer
    // is not out yet. A failed write stops the loop.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      rc = deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
      size_t n = sizeof out - zs_.avail_out;
      if (n && !w_.write(std::string_view(out, n))) break;
    } while (zs_.avail_out == 0 || (last && rc == Z_OK));
    chunk.clear();
  }

 private:
  http::ResponseWriter& w_;
  bool gzip_;
  z_stream zs_{};
};

}  // namespace

// Directories sort before files. Names then compare with ASCII letters folded to lower case and
// bytes treated as unsigned, so "Apple" sorts before "banana". A file "b" against a directory "a"
// returns false.
bool dirEntryBefore(bool aDir, std::string_view a, bool bDir, std::string_view b) {
  if (aDir != bDir) return aDir;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return static_cast<unsigned char>(low(x)) < static_cast<unsigned char>(low(y));
  });
}

// stable_sort keeps the incoming order of names that compare equal after folding, such as "A" and
// "a".
void sortDirEntries(std::vector<ShareDirEntry>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ShareDirEntry& a, const ShareDirEntry& b) {
    return dirEntryBefore(a.IsDir, a.Name, b.IsDir, b.Name);
  });
}

// The lambda holds a reference to rows, so the vector must outlive the returned DirRows.
DirRows rowsOf(const std::vector<ShareDirEntry>& rows) {
  return DirRows{rows.size(), [&rows](size_t i) { return rows[i]; }};
}

// Trims spaces, then trailing slashes, so " /x/ " becomes "/x". A base that is empty or all
// slashes falls back to /@admin.
std::string pageAssetBase(std::string_view base) {
  std::string b = trimRight(trimSpace(base), "/");
  return b.empty() ? std::string("/@admin") : b;
}

// The escaped base prefixes every asset URL. The inline script exposes the raw base and a helper
// that strips a leading /@admin from a path and prefixes the base instead. The deferred scripts
// run after the page is parsed.
std::string sharePageHead(std::string_view title, std::string_view assetBase) {
  std::string base = pageAssetBase(assetBase);
  std::string eb = esc(base);
  std::string h;
  h += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  h += "<title>" + esc(title) + " · Vorna</title>";
  h += "<link rel=\"icon\" type=\"image/png\" href=\"" + eb + "/icon.png?v=20261022a\">";
  h += "<style>";
  h += kStyle;
  h += "</style>";
  // The base as a JSON string with <, > and & escaped: safe inside a script.
  h += "<script>window.VORNA_ADMIN_BASE=" + dumpHTMLSafe(Json(base)) +
       ";window.VornaAdminURL=function(p){p=p==null?\"\":String(p);if(p.indexOf(\"/@admin\")===0)p=p.slice(7);"
       "if(p&&p.charAt(0)!==\"/\")p=\"/\"+p;return window.VORNA_ADMIN_BASE+p;};</script>";
  // Every stylesheet and script URL carries kAssetVersion as a query string.
  std::string v = "?v=" + std::string(kAssetVersion);
  h += "<link rel=\"stylesheet\" href=\"" + eb + "/css/preview-core.css" + v + "\">";
  for (const char* js : {"/js/preview-core.js", "/js/media-player-runtime.js", "/js/public-preview.js"})
    h += "<script defer src=\"" + eb + js + v + "\"></script>";
  h += "</head><body>";
  return h;
}

// Units step at powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB", and the GB figure has
// two decimals.
std::string shareFmtSize(int64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1048576) return fmt::format("{:.1f} KB", double(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.1f} MB", double(b) / 1048576);
  return fmt::format("{:.2f} GB", double(b) / 1073741824);
}

// Formats in the server's local time to the minute; a time localtime_r cannot convert gives an
// empty string.
std::string shareFmtTime(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Chooses by lower-cased extension, compared with its leading dot, so "Photo.JPG" takes the image
// branch. Images get an img tag under the asset base; every other case gets an HTML entity.
std::string shareFileIcon(std::string_view name, std::string_view assetBase) {
  std::string ext = toLower(fileExtension(name));
  auto any = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), ext) != l.end(); };
  if (ext.empty()) return "&#128196;";
  if (any({".mp4", ".mov", ".avi", ".mkv", ".flv", ".webm"})) return "&#127916;";
  if (any({".mp3", ".wav", ".m4a", ".ogg", ".flac"})) return "&#127925;";
  if (any({".png", ".jpg", ".jpeg", ".gif", ".bmp", ".svg", ".webp"}))
    return "<img class=\"share-file-icon\" src=\"" + esc(pageAssetBase(assetBase)) +
           "/icons/filetypes/image-sunset.svg\" alt=\"\">";
  if (ext == ".pdf") return "&#128213;";
  if (any({".zip", ".rar", ".7z", ".tar", ".gz"})) return "&#128230;";
  if (any({".txt", ".md", ".log"})) return "&#128221;";
  return "&#128196;";
}

// The text is trimmed first, so a description of only spaces adds nothing; the c-desc style keeps
// line breaks.
std::string shareDescriptionHTML(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return "";
  return "<p class=\"c-desc\">" + esc(t) + "</p>";
}

std::string shareDirNameLink(const ShareDirEntry& row) {
  std::string h;
  appendDirNameLink(h, row);
  return h;
}

std::string shareDownloadCell(const ShareDirEntry& row) {
  std::string h;
  appendDownloadCell(h, row);
  return h;
}

// renderSharePage sends this page; it is a centered card with the title and the message.
std::string buildMessagePage(std::string_view assetBase, std::string_view title, std::string_view message) {
  std::string h;
  openPage(h, title, assetBase, "");
  h += "<div class=\"card center\"><div class=\"fileicon\">&#128196;</div><h1 class=\"c-title\">" + esc(title) +
       "</h1><p class=\"c-sub\">" + esc(message) + "</p>";
  closePage(h);
  return h;
}

// The unlock address travels in data-unlock. The script posts the password to it as JSON, reloads
// on an ok response, and otherwise shows the reply's msg field or a fallback text.
std::string buildUnlockPage(std::string_view assetBase, const Share& share) {
  std::string h;
  openPage(h, "需要访问密码", assetBase, "max-width:420px");
  h += "<div class=\"card\"><h1 class=\"c-title center\">&#128274; 需要访问密码</h1><p class=\"c-sub center\">" +
       esc(share.Name) + "</p>";
  h += shareDescriptionHTML(share.Description);
  h += "<input id=\"pw\" type=\"password\" placeholder=\"请输入访问密码\" autocomplete=\"off\" autofocus>"
       "<div id=\"err\" class=\"err\"></div>"
       "<div style=\"margin-top:14px\"><button id=\"go\" type=\"button\" class=\"btn block\" data-unlock=\"" +
       shareBase(share) + "_/unlock\">验 证</button></div>";
  // The address travels in an escaped attribute, so the script holds no
  // value of its own.
  h += "<script>(function(){var pw=document.getElementById(\"pw\"),er=document.getElementById(\"err\"),"
       "go=document.getElementById(\"go\"),u=go.getAttribute(\"data-unlock\");"
       "function fail(m){er.textContent=m;pw.select();}"
       "function send(){er.textContent=\"\";fetch(u,{method:\"POST\",headers:{\"Content-Type\":\"application/json\"},"
       "credentials:\"same-origin\",body:JSON.stringify({password:pw.value})}).then(function(r){"
       "if(r.ok){location.reload();return;}return r.json().then(function(j){fail(j&&j.msg?j.msg:\"验证失败\");},"
       "function(){fail(\"网络错误\");});},function(){fail(\"网络错误\");});}"
       "go.addEventListener(\"click\",send);pw.addEventListener(\"keydown\",function(e){if(e.key===\"Enter\")send();});"
       "pw.focus();})();</script>";
  closePage(h);
  return h;
}

// The preview button appears only when previewKind finds a kind for the file's name: "text" uses
// the _/text/ endpoint and every other kind uses _/view/. The title and icon come from the share
// name, while the preview path uses the file's own name.
std::string buildShareFilePage(std::string_view assetBase, const FileFacts& file, const Share& share) {
  std::string h;
  openPage(h, share.Name, assetBase, "max-width:520px");
  h += "<div class=\"card center\"><div class=\"fileicon\">" + shareFileIcon(share.Name, assetBase) +
       "</div><h1 class=\"c-title\">" + esc(share.Name) + "</h1>";
  h += shareDescriptionHTML(share.Description);
  std::string kind = previewKind(file.name);
  if (!kind.empty()) {
    h += "<div style=\"margin:0 0 14px\"><button type=\"button\" class=\"btn big\" data-public-preview "
         "data-preview-url=\"" +
         shareBase(share) + (kind == "text" ? "_/text/" : "_/view/") + "\" data-preview-kind=\"" + esc(kind) +
         "\" data-preview-name=\"" + esc(share.Name) + "\" data-preview-path=\"" + esc(file.name) +
         "\">&#128065; &#39044;&#35272;</button></div>";
  }
  h += "<p class=\"fmeta\">" + shareFmtSize(file.size) + " · 修改于 " + shareFmtTime(file.modUnix) + "</p>";
  h += "<a class=\"btn big\" href=\"" + shareBase(share) + "_/dl/\">&#11015; 下载文件</a>";
  // The expiry line shows only when the share uses expiry.
  if (share.UseExpire)
    h += "<p class=\"fmeta\" style=\"margin-top:18px\">有效期至 " + shareFmtTime(share.ExpireAt) + "</p>";
  closePage(h);
  return h;
}

// The title and crumb use the shown path without its trailing slash, and an empty shownPath adds
// neither. The table streams through flush, and the returned string is only the part after the
// last flush.
std::string buildShareDir(std::string_view assetBase, std::string_view shownPath, const DirRows& rows,
                          const Share& share, std::string_view parentLink, const PageFlush& flush) {
  std::string shown = trimTrailingSlash(shownPath);
  std::string title = share.Name;
  if (!shownPath.empty()) title += " / " + shown;
  std::string h;
  openPage(h, title, assetBase, "");
  h += "<div class=\"card\"><div style=\"display:flex;justify-content:space-between;align-items:flex-start;gap:12px;"
       "flex-wrap:wrap;margin-bottom:14px\"><div><h1 class=\"c-title\">&#128193; " +
       esc(share.Name) + "</h1>";
  if (!shownPath.empty()) h += "<div class=\"crumb\">/" + esc(shown) + "</div>";
  h += "</div><a class=\"btn\" href=\"" + shareBase(share) + "_/zip\">&#11015; 打包下载 (zip)</a></div>";
  h += shareDescriptionHTML(share.Description);
  // Parent links are made of percent-encoded components; escaping them
  // again changes nothing and keeps this the one way text enters a page.
  if (!parentLink.empty()) h += "<a class=\"up\" href=\"" + esc(parentLink) + "\">&#8592; 返回上级</a>";
  appendTable(h, rows, "—", flush);
  if (share.UseExpire)
    h += "<p class=\"c-sub\" style=\"margin-top:16px\">有效期至 " + shareFmtTime(share.ExpireAt) + "</p>";
  closePage(h);
  return h;
}

std::string buildWebDir(std::string_view assetBase, std::string_view relPath, const DirRows& rows, const WebSite& site,
                        std::string_view parentLink, const PageFlush& flush) {
  // Slashes are trimmed from both ends, so "/docs/" gives "docs", and "/" or an empty path shows
  // no crumb.
  std::string rel = trim(relPath, "/");
  bool showRel = !relPath.empty() && relPath != "/";
  std::string title = site.Name;
  if (showRel) title += " / " + rel;
  std::string h;
  openPage(h, title, assetBase, "");
  h += "<div class=\"card\"><h1 class=\"c-title\">&#128193; " + esc(site.Name) + "</h1>";
  if (showRel) h += "<div class=\"crumb\">/" + esc(rel) + "</div>";
  if (!parentLink.empty()) h += "<a class=\"up\" href=\"" + esc(parentLink) + "\">&#8592; 返回上级</a>";
  // Directory sizes show a hyphen here, where the share listing shows an em dash.
  appendTable(h, rows, "-", flush);
  closePage(h);
  return h;
}

// These three renderers build the whole page first and send it through writeHTML in one write.
void renderSharePage(http::ResponseWriter& w, std::string_view assetBase, std::string_view title,
                     std::string_view message) {
  writeHTML(w, buildMessagePage(assetBase, title, message));
}

void renderShareUnlock(http::ResponseWriter& w, std::string_view assetBase, const Share& share) {
  writeHTML(w, buildUnlockPage(assetBase, share));
}

void renderShareFilePage(http::ResponseWriter& w, std::string_view assetBase, const FileFacts& file,
                         const Share& share) {
  writeHTML(w, buildShareFilePage(assetBase, file, share));
}

// The builder's flushes go out as pieces that are not the last. The tail it returns is written
// with last set, which also finishes the gzip stream. One PageStream serves both, so the
// compression state carries over between pieces.
void renderShareDir(http::ResponseWriter& w, std::string_view assetBase, std::string_view shownPath,
                    const DirRows& rows, const Share& share, std::string_view parentLink, bool gzip) {
  PageStream out(w, gzip);
  std::string rest = buildShareDir(assetBase, shownPath, rows, share, parentLink,
                                   [&](std::string& chunk) { out.write(chunk, false); });
  out.write(rest, true);
}

// Streams a web-site directory the same way as renderShareDir.
void renderWebDir(http::ResponseWriter& w, std::string_view assetBase, std::string_view relPath, const DirRows& rows,
                  const WebSite& site, std::string_view parentLink, bool gzip) {
  PageStream out(w, gzip);
  std::string rest = buildWebDir(assetBase, relPath, rows, site, parentLink,
                                 [&](std::string& chunk) { out.write(chunk, false); });
  out.write(rest, true);
}

}  // namespace vorna::sharing
