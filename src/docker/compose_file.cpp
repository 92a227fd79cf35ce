/*
 * Reads the config files of a Compose project, merges each service's definitions across those
 * files in order, and derives each service's image, build flag and env files. It also lists the
 * files a project depends on and rewrites one service's image in place while keeping the file's
 * formatting. The image position recorded by composeProjectServiceConfigs drives
 * replaceComposeServiceImage. That function re-reads the file, finds the token with
 * composeImageScalarToken and checks that the token still decodes to the recorded image. It then
 * builds new text with composeImageReplacement and writes the file atomically with its old mode.
 */
#include "docker/compose_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "docker/config_records.h"
#include "docker/image_ref.h"

namespace vorna::docker {
namespace {

// Used both by the service reader and by the managed-file list when a project has no config files.
constexpr const char* kMsgNoFiles = "Compose 项目没有可读取的配置文件";

// `prefix` followed by the cause's text, keeping its kind and errno.
Error prefixed(const Error& cause, std::string_view prefix) {
  return Error(std::string(prefix) + cause.message(), cause.kind(), cause.sysErrno());
}

// Checks the size with stat before reading, so an oversized file is never loaded. A file exactly
// at kMaxComposeFileSize passes, and a failing stat is left to readFile to report.
Result<std::string> readComposeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > off_t(kMaxComposeFileSize))
    return fail(fmt::format("读取 Compose 文件 {} 失败：文件超过 {} 字节", path, kMaxComposeFileSize));
  auto bytes = readFile(path);
  if (!bytes) return fail(prefixed(bytes.error(), fmt::format("读取 Compose 文件 {} 失败：", path)));
  return bytes;
}

struct Definition {
  // Points into a tree owned by Definitions::docs. It stays valid while that object lives, because
  // moving a unique_ptr does not move the node it owns.
  const YAMLNode* node;
  std::string file;
};

struct Definitions {
  std::vector<std::unique_ptr<YAMLNode>> docs;  // own the nodes
  // One entry per service name, each holding every definition of that service in file order.
  std::vector<std::pair<std::string, std::vector<Definition>>> services;  // first appearance order
};

// Reads each config file in turn and collects services by name; index maps a name to its slot, so
// later files append to that slot. E.g. a.yml with web and db, then b.yml with web, gives web: [a,
// b] and db: [a]. Any read or parse error fails the whole call.
Result<Definitions> composeServiceDefinitions(const ComposeProjectRecord& raw) {
  ComposeProjectRecord rec = normalizeComposeProjectRecord(raw);
  if (rec.ConfigFiles.empty()) return fail(kMsgNoFiles);
  Definitions out;
  std::map<std::string, size_t> index;
  for (const auto& file : rec.ConfigFiles) {
    auto bytes = readComposeFile(file);
    if (!bytes) return fail(bytes.error());
    auto top = parseComposeDocument(*bytes, file);
    if (!top) return fail(top.error());
    const YAMLNode* services = yamlMappingEntry(top->get(), "services");
    if (services && services->kind == YAMLKind::kMapping) {
      // Mapping children alternate key and value; the i + 1 bound ignores a trailing key that has
      // no value. Keys that are not scalars, or are blank after trimming, are skipped.
      for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
        const YAMLNode& key = *services->children[i];
        std::string name = trimSpace(key.value);
        if (key.kind != YAMLKind::kScalar || name.empty()) continue;
        auto [it, added] = index.emplace(name, out.services.size());
        if (added) out.services.push_back({name, {}});
        out.services[it->second].second.push_back({services->children[i + 1].get(), file});
      }
    }
    // Moved only after use; the nodes it owns keep their addresses, so the pointers stored above
    // stay valid.
    out.docs.push_back(std::move(*top));
  }
  return out;
}

// Compares after lower-casing both sides; used to drop paths that differ only in case.
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// Double-quoted YAML with escapes for the quote, the backslash and
// characters that are not printable.
std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Each control byte becomes \xNN, e.g. a tab becomes \x09. Bytes 0x80 and above are copied
      // as they are, so UTF-8 text passes through.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

bool ComposeServiceConfig::editable() const {
  // True only when the image can be rewritten in place: there is no build section, the image is
  // not blank, and the file and the 1-based line and column are known.
  return !Build && !trimSpace(Image).empty() && !ConfigFile.empty() && ImageLine > 0 && ImageCol > 0;
}

// A document node is unwrapped to its first child, and anything other than a mapping at the top is
// rejected.
Result<std::unique_ptr<YAMLNode>> parseComposeDocument(std::string_view bytes, const std::string& path) {
  auto doc = parseYAML(bytes);
  if (!doc) return fail(fmt::format("解析 Compose 文件 {} 失败：{}", path, doc.error().message()));
  std::unique_ptr<YAMLNode> node = std::move(*doc);
  if (node->kind == YAMLKind::kDocument && !node->children.empty()) node = std::move(node->children[0]);
  if (node->kind != YAMLKind::kMapping) return fail(fmt::format("Compose 文件 {} 不是有效的 YAML 映射", path));
  return node;
}

// Returns the value of the first key that equals key after trimming. It returns null for a null
// node, for a node that is not a mapping, or when no key matches.
const YAMLNode* yamlMappingEntry(const YAMLNode* node, std::string_view key) {
  if (!node || node->kind != YAMLKind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < node->children.size(); i += 2)
    if (trimSpace(node->children[i]->value) == key) return node->children[i + 1].get();
  return nullptr;
}

// Non-scalars always count. A scalar counts unless it is blank, null or ~ in any case, so build:
// NULL means no build.
bool yamlNodeMeaningful(const YAMLNode* node) {
  if (!node) return false;
  if (node->kind != YAMLKind::kScalar) return true;
  std::string v = toLower(trimSpace(node->value));
  return !(v.empty() || v == "null" || v == "~");
}

// Accepts a single scalar or a sequence; non-scalar items and blank strings are dropped.
std::vector<std::string> composeStringList(const YAMLNode* node) {
  std::vector<std::string> out;
  if (!node) return out;
  if (node->kind == YAMLKind::kSequence) {
    for (const auto& item : node->children) {
      if (item->kind != YAMLKind::kScalar) continue;
      std::string t = trimSpace(item->value);
      if (!t.empty()) out.push_back(std::move(t));
    }
  } else if (node->kind == YAMLKind::kScalar) {
    std::string t = trimSpace(node->value);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Folds each service's definitions in file order. Build stays set once any file has one, the image
// and its position come from the last file with an image key, and env_file entries accumulate. The
// result is sorted by name, not by first appearance.
Result<std::vector<ComposeServiceConfig>> composeProjectServiceConfigs(const ComposeProjectRecord& record) {
  auto defs = composeServiceDefinitions(record);
  if (!defs) return fail(defs.error());
  std::vector<ComposeServiceConfig> out;
  for (const auto& [name, list] : defs->services) {
    ComposeServiceConfig s;
    s.Name = name;
    for (const auto& d : list) {
      if (d.node->kind != YAMLKind::kMapping) continue;
      if (yamlNodeMeaningful(yamlMappingEntry(d.node, "build"))) s.Build = true;
      bool hasImage = false;
      // Whether the key is present is checked apart from its value, so an explicit null image
      // still clears earlier ones; it also means yamlMappingEntry below cannot return null.
      for (size_t i = 0; i + 1 < d.node->children.size(); i += 2)
        if (trimSpace(d.node->children[i]->value) == "image") hasImage = true;
      if (hasImage) {
        const YAMLNode* image = yamlMappingEntry(d.node, "image");
        if (image->kind == YAMLKind::kScalar && yamlNodeMeaningful(image)) {
          s.Image = trimSpace(image->value);
          s.ImageLine = image->line;
          s.ImageCol = image->column;
          s.ImageStyle = image->style;
          s.ConfigFile = d.file;
        } else {
          s.Image.clear();
          s.ConfigFile.clear();
          s.ImageLine = s.ImageCol = 0;
          s.ImageStyle = 0;
        }
      }
      for (auto& f : composeStringList(yamlMappingEntry(d.node, "env_file"))) {
        // EnvFiles skips names already present, ignoring case. envFileRefs keeps every entry
        // together with its file, so relative paths resolve against that file's folder.
        bool seen = std::any_of(s.EnvFiles.begin(), s.EnvFiles.end(), [&](const std::string& e) { return equalFold(e, f); });
        if (!seen) s.EnvFiles.push_back(f);
        s.envFileRefs.push_back({f, d.file});
      }
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Absolute paths are only cleaned. Relative paths are joined to the absolute form of base, or to
// base as given when that fails, and an empty base means the current folder. E.g. base /srv/app
// with .env gives /srv/app/.env.
Result<std::string> resolveComposeFilePath(std::string_view base, std::string_view rawPath) {
  std::string path = trimSpace(rawPath);
  if (path.empty()) return fail("Compose 文件路径为空");
  if (path.find('\0') != std::string::npos) return fail("Compose 文件路径包含无效字符");
  if (path[0] == '/') return cleanPath(path);
  std::string b = trimSpace(base);
  if (b.empty()) b.push_back('.');
  auto abs = absPath(b);
  return cleanPath(joinPath(abs ? *abs : b, path));
}

// Lists the config files, the .env of the working folder (or of the first config file's folder),
// the .env of the project folder and every env_file, all cleaned, deduplicated ignoring case and
// sorted. With no config files, or when the service configs fail, it returns the paths gathered so
// far with the error. A bad env_file path returns an empty list with its error.
ManagedFiles composeProjectManagedFiles(const ComposeProjectRecord& raw) {
  ComposeProjectRecord rec = normalizeComposeProjectRecord(raw);
  ManagedFiles out;
  auto add = [&](std::string_view p) {
    std::string t = trimSpace(p);
    if (t.empty()) return;
    t = cleanPath(t);
    for (const auto& have : out.paths)
      if (equalFold(have, t)) return;
    out.paths.push_back(std::move(t));
  };
  auto sorted = [&](std::optional<Error> err) {
    std::sort(out.paths.begin(), out.paths.end());
    out.error = std::move(err);
    return out;
  };
  for (const auto& f : rec.ConfigFiles) add(f);
  std::string working = trimSpace(rec.WorkingDir);
  if (working.empty() && !rec.ConfigFiles.empty()) working = dirName(rec.ConfigFiles[0]);
  if (!working.empty())
    if (auto p = resolveComposeFilePath(working, ".env")) add(*p);
  if (!rec.ProjectDir.empty())
    if (auto p = resolveComposeFilePath(rec.ProjectDir, ".env")) add(*p);
  if (rec.ConfigFiles.empty()) return sorted(Error(kMsgNoFiles));
  auto services = composeProjectServiceConfigs(rec);
  if (!services) return sorted(services.error());
  for (const auto& s : *services) {
    for (const auto& ref : s.envFileRefs) {
      auto p = resolveComposeFilePath(dirName(ref.ConfigFile), ref.Path);
      if (!p) {
        out.paths.clear();
        out.error = Error(fmt::format("解析服务 {} 的 env_file 失败：{}", s.Name, p.error().message()));
        return out;
      }
      add(*p);
    }
  }
  return sorted(std::nullopt);
}

// Finds the text of the image value on one line. The key before the first colon must be image, and
// the parser's 1-based column moves the start when it falls inside the value. E.g. "  image:
// nginx:1.25 # pinned" gives start 9, end 19 and text nginx:1.25. Anchors and aliases are refused.
std::optional<ImageToken> composeImageScalarToken(std::string_view line, int column) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || trimSpace(line.substr(0, colon)) != "image") return std::nullopt;
  auto skipBlank = [&](size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
  };
  size_t start = skipBlank(colon + 1);
  if (column > 0) {
    size_t c = size_t(column - 1);
    if (c >= start && c <= line.size()) start = skipBlank(c);
  }
  if (start >= line.size()) return std::nullopt;
  char first = line[start];
  if (first == '&' || first == '*') return std::nullopt;
  size_t end = start;
  if (first == '"') {
    end = line.size();
    // A backslash skips the character after it; with no closing quote the token runs to the end of
    // the line.
    for (size_t i = start + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
        continue;
      }
      if (line[i] == '"') {
        end = i + 1;
        break;
      }
    }
  } else if (first == '\'') {
    end = line.size();
    for (size_t i = start + 1; i < line.size(); ++i) {
      if (line[i] != '\'') continue;
      // Two single quotes in a row are an escaped quote inside the value, not its end.
      if (i + 1 < line.size() && line[i + 1] == '\'') {
        ++i;
        continue;
      }
      end = i + 1;
      break;
    }
  } else {
    end = start;
    while (end < line.size()) {
      char c = line[end];
      if (c == ' ' || c == '\t') break;
      // # starts a comment only at the token's start or after a blank, so nginx#x stays one token.
      if (c == '#' && (end == start || line[end - 1] == ' ' || line[end - 1] == '\t')) break;
      ++end;
    }
  }
  if (end <= start) return std::nullopt;
  return ImageToken{start, end, std::string(line.substr(start, end - start))};
}

bool composePlainImageValue(std::string_view text) {
  if (text.empty() || trimSpace(text) != text) return false;
  if (text.find_first_of("\r\n\t #") != std::string_view::npos) return false;
  // A ":" that ends the value would make it a mapping key.
  if (text.find(": ") != std::string_view::npos || text.back() == ':') return false;
  // Quotes and "%" at the start begin something else than a plain value.
  return std::string_view("-?:!&*{}[],|>@`\"'%").find(text[0]) == std::string_view::npos;
}

namespace {

// Text the YAML reader takes inside a quoted value: valid UTF-8 without
// control characters (C0, DEL, C1) or the two non-characters U+FFFE and
// U+FFFF, which no escape of ours would bring back byte for byte.
bool yamlWritable(std::string_view s) {
  if (!validUTF8(s)) return false;
  // decodeRune moves i past each code point.
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeRune(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

// The token, written as a mapping value followed by a comment, reads back as
// exactly `value`.
bool readsBackAs(std::string_view token, std::string_view value) {
  // The trailing comment checks that the token ends cleanly where a comment may follow, as it can
  // in the file.
  auto doc = parseYAML("image: " + std::string(token) + " # \n");
  if (!doc || (*doc)->children.empty()) return false;
  const YAMLNode* v = yamlMappingEntry((*doc)->children[0].get(), "image");
  return v && v->kind == YAMLKind::kScalar && v->value == value;
}

}  // namespace

// Returns the old token unchanged when the two images match after trimming, so no write follows.
// Otherwise it keeps the old quoting: single-quoted values double each quote, and double-quoted
// values or values that cannot stay plain get escaped double quotes. Everything else is written
// plain; e.g. nginx:1.25 becomes nginx:1.27.
Result<std::string> composeImageReplacement(std::string_view oldToken, std::string_view newImage, unsigned oldStyle) {
  if (trimSpace(newImage).empty() || !yamlWritable(newImage)) return fail("新镜像引用为空或包含无效字符");
  if (oldToken.empty()) return fail("原有 image 值无效");
  auto old = decodeYAMLScalar(oldToken);
  if (!old) return fail("读取原有 image 值失败：" + old.error().message());
  if (trimSpace(*old) == trimSpace(newImage)) return std::string(oldToken);
  std::string token;
  if (oldStyle & kYAMLSingleQuoted) {
    token = "'";
    for (char c : newImage) {
      // Doubling each quote keeps the value inside the single quotes; e.g. it's is written as
      // 'it''s'.
      if (c == '\'') token += '\'';
      token += c;
    }
    token += "'";
  } else if (oldStyle & kYAMLDoubleQuoted || !composePlainImageValue(newImage)) {
    token = doubleQuoted(newImage);
  } else {
    token = std::string(newImage);
  }
  // Whatever the rules above missed: the token must read back, in a value's
  // place, as exactly the new image; a plain one that does not is quoted.
  if (readsBackAs(token, newImage)) return token;
  if (token = doubleQuoted(newImage); readsBackAs(token, newImage)) return token;
  return fail("新镜像引用为空或包含无效字符");
}

// Rewrites the image of one service in the file that last set it. The parsed line and column
// locate the token, which must still decode to the recorded image, and only that token is swapped.
// The rest of the line and its ending are kept, along with the file's mode, and the write is
// atomic. If the write fails, the bytes read are handed back through previousOnWriteFailure when
// it is given.
Result<ImageRewrite> replaceComposeServiceImage(std::string_view rawService, std::string_view newImage,
                                                const ComposeProjectRecord& record,
                                                std::string* previousOnWriteFailure) {
  std::string service = trimSpace(rawService);
  if (service.empty()) return fail("Compose 服务名不能为空");
  // Only a reference the engine could use is written into a Compose file.
  if (!parseDockerImageReference(newImage)) return fail("新镜像引用为空或包含无效字符");
  auto services = composeProjectServiceConfigs(record);
  if (!services) return fail(services.error());
  auto it = std::find_if(services->begin(), services->end(), [&](const auto& s) { return s.Name == service; });
  if (it == services->end()) return fail(fmt::format("Compose 项目中未找到服务「{}」", service));
  if (it->Build) return fail(fmt::format("服务「{}」使用 build 配置，不能改为固定镜像标签", service));
  if (!it->editable()) return fail(fmt::format("服务「{}」的 image 配置无法安全定位", service));
  const std::string& path = it->ConfigFile;
  auto bytes = readComposeFile(path);
  if (!bytes) return fail(bytes.error());
  struct stat st {};
  // The mode is read here so the rewritten file keeps its permission bits.
  if (::stat(path.c_str(), &st) != 0)
    return fail(prefixed(sysError("stat " + path), fmt::format("读取 Compose 文件属性 {} 失败：", path)));
  // out holds the bytes as read in previous, and the splitting below works on views of them.
  ImageRewrite out{path, *bytes};

  // Pieces split after each line feed.
  std::vector<std::string_view> pieces;
  std::string_view text = out.previous;
  // Each piece keeps its line feed; a last line without one becomes the final piece.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  // ImageLine is 1-based; a file that has shrunk since parsing fails the check below.
  size_t index = size_t(it->ImageLine - 1);
  if (index >= pieces.size()) return fail(fmt::format("Compose 文件 {} 的 image 行号已失效", path));
  std::string_view piece = pieces[index];
  // The line's end ("\n" or "\r\n") is put back as it was.
  std::string_view lineEnd;
  if (piece.ends_with("\r\n")) lineEnd = "\r\n";
  else if (piece.ends_with('\n')) lineEnd = "\n";
  std::string_view line = piece.substr(0, piece.size() - lineEnd.size());
  auto token = composeImageScalarToken(line, it->ImageCol);
  if (!token) return fail(fmt::format("Compose 文件 {} 的 image 行无法安全解析", path));
  auto decoded = decodeYAMLScalar(token->text);
  if (!decoded) return fail(fmt::format("Compose 文件 {} 的 image 值无法解析：{}", path, decoded.error().message()));
  // A mismatch means the file changed after the services were read, so nothing is written.
  if (trimSpace(*decoded) != it->Image) return fail(fmt::format("Compose 文件 {} 已发生变化，请刷新项目后重试", path));
  auto replacement = composeImageReplacement(token->text, newImage, it->ImageStyle);
  if (!replacement) return fail(replacement.error());
  // An unchanged token returns without writing the file.
  if (*replacement == token->text) return out;

  std::string changed;
  changed.reserve(text.size() + replacement->size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != index) {
      changed.append(pieces[i]);
      continue;
    }
    // The text before and after the token is copied as it is, so indentation and trailing comments
    // survive.
    changed.append(line.substr(0, token->start));
    changed.append(*replacement);
    changed.append(line.substr(token->end));
    changed.append(lineEnd);
  }
  AtomicWriteOptions opts;
  // Only the permission bits are kept, and the folder must already exist.
  opts.mode = st.st_mode & 0777;
  opts.createParents = false;
  if (auto w = writeFileAtomic(path, changed, opts); !w) {
    if (previousOnWriteFailure) *previousOnWriteFailure = out.previous;
    return fail(prefixed(w.error(), fmt::format("写入 Compose 文件 {} 失败：", path)));
  }
  return out;
}

}  // namespace vorna::docker
