// Share and site page builders under hostile names, paths and texts: no
// "<", ">" or double quote of the input survives into a page (the count of
// each equals the count for the same input with those characters removed),
// and escaped path components hold only URL-safe characters.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sharing/pages.h"
#include "sharing/preview.h"
#include "sharing/share_public.h"

namespace {

using namespace vorna::sharing;

std::string defang(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '<' || c == '>' || c == '"') c = '\x01';
  return out;
}

std::vector<std::string> allPages(const std::vector<std::string>& p) {
  Share s;
  s.Token = p[0];
  s.Name = p[1];
  s.Description = p[2];
  s.UseExpire = p[0].size() % 2 == 1;  // the same for the input and its defanged copy
  s.ExpireAt = int64_t(p[2].size()) * 86400;
  ShareDirEntry file{p[1], false, int64_t(p[3].size()), p[3], previewKind(p[1]), p[4], p[3], p[4]};
  ShareDirEntry dir{p[3], true, 0, p[4], "", "", "", ""};
  WebSite site;
  site.Name = p[1];
  std::vector<ShareDirEntry> shareRows = {file, dir}, siteRows = {dir, file};
  return {
      buildMessagePage(kPublicAssetBase, p[1], p[2]),
      buildUnlockPage(kPublicAssetBase, s),
      buildShareFilePage(kPublicAssetBase, FileFacts{p[3], int64_t(p[4].size()), 0}, s),
      buildShareDir(kPublicAssetBase, p[3], rowsOf(shareRows), s, shareEscapeRel(p[4])),
      buildWebDir(kPublicAssetBase, p[3], rowsOf(siteRows), site, p[4]),
      shareFileIcon(p[1], p[4]),
  };
}

size_t count(const std::string& s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = vorna::fuzz::parts(vorna::fuzz::asText(data, size), 5);
  std::vector<std::string> raw, safe;
  for (size_t i = 0; i < 5; i++) {
    std::string_view v = i < parts.size() ? parts[i] : std::string_view();
    raw.emplace_back(v);
    safe.push_back(defang(v));
  }
  auto pages = allPages(raw), plain = allPages(safe);
  for (size_t i = 0; i < pages.size(); i++) {
    for (char c : {'<', '>', '"'}) {
      if (count(pages[i], c) != count(plain[i], c)) {
        std::fprintf(stderr, "page %zu lets input through:\n%s\n", i, pages[i].c_str());
        std::abort();
      }
    }
  }
  for (const auto& p : raw) {
    for (char c : shareEscapeRel(p)) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '%' || c == '/';
      VORNA_FUZZ_CHECK(ok);
    }
  }
  return 0;
}
