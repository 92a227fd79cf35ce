/*
 * Writes YAMLNode trees back to text and decides scalar types. PlainPatterns holds the regexes
 * that plainYAMLTag tries in order. resolvedYAMLTag and pinYAMLTags build on them, and the Writer
 * compares a scalar's resolved tag with what its plain text would read as to choose between plain,
 * quoted or explicitly tagged output. Expander is separate: it copies a parsed tree, replacing
 * aliases with copies of their anchored nodes and applying merge keys. It counts nodes, depth and
 * bytes across the whole copy. Writer feeds libyaml's emitter the stream, document and node events
 * in order and collects the output in a string.
 */
#include "base/yaml_writer.h"

#include <yaml.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace vorna {
namespace {

constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view kValueTag = "tag:yaml.org,2002:value";

// The implicit types of YAML 1.1 (as its common readers resolve them) and of
// the YAML 1.2 core schema, together.
struct PlainPatterns {
  // The final empty alternative matches "", so an empty plain scalar reads as null.
  RE2 null{"~|null|Null|NULL|"};
  RE2 boolean{"y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"};
  // Covers binary, leading-zero octal, decimal with underscores, hex, base-60 groups and 0o octal.
  // The last alternative catches digit runs the others miss: "0089" fails octal on the 8 but
  // matches there. "22:22" is base 60, while "8096:8096" is not, because each group after a colon
  // has at most two digits.
  RE2 integer{
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"
      "|0o[0-7]+|[-+]?[0-9]+"};
  // "1." and "1e3" match the first two alternatives. "1.2.3" matches none, since only one dot is
  // allowed.
  RE2 floating{
      "[-+]?(?:[0-9][0-9_]*\\.[0-9_]*|\\.[0-9_]+)(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"};
  // Either a bare date, or a date with a time, an optional fraction and an optional zone.
  RE2 timestamp{
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?"};
};

// The function-local static compiles the regexes once, on first call, even with concurrent
// callers.
const PlainPatterns& plainPatterns() {
  static const PlainPatterns p;
  return p;
}

// These tags are implied by a collection's kind, so the writer does not write them.
bool isCollectionTag(std::string_view tag) {
  return tag == "tag:yaml.org,2002:map" || tag == "tag:yaml.org,2002:seq" || tag == "tag:yaml.org,2002:omap";
}

// anchors_ maps each anchor name to a frozen copy of its expanded node. count_ and bytes_ grow
// with every node made, including alias and anchor copies, so a small document that expands hugely
// hits the bounds.
class Expander {
 public:
  Expander(size_t maxNodes, size_t maxDepth, size_t maxBytes)
      : maxNodes_(maxNodes), maxDepth_(maxDepth), maxBytes_(maxBytes) {}

  Result<std::unique_ptr<YAMLNode>> expand(const YAMLNode& n, size_t depth) {
    if (n.kind == YAMLKind::kAlias) {
      auto it = anchors_.find(n.value);
      if (it == anchors_.end()) return fail(fmt::format("yaml: alias *{} is undefined", n.value));
      // The copy is made at the alias's own depth, so the depth bound applies where the copy
      // lands.
      return clone(*it->second, depth);
    }
    // make copies no anchor, so the result holds no anchors.
    auto out = make(n, depth);
    if (!out) return out;
    if (n.kind == YAMLKind::kMapping) {
      if (auto st = mapping(n, **out, depth); !st) return fail(st.error());
    } else {
      for (const auto& c : n.children) {
        auto r = expand(*c, depth + 1);
        if (!r) return r;
        (*out)->children.push_back(std::move(*r));
      }
    }
    // Registered once complete: an alias inside its own anchor is undefined.
    if (!n.anchor.empty()) {
      // A separate copy is stored because out goes to the caller, and mapping moves children out
      // of merged values. This copy also counts toward the bounds. A later anchor of the same name
      // replaces the earlier one.
      auto kept = clone(**out, depth);
      if (!kept) return kept;
      anchors_[n.anchor] = std::shared_ptr<const YAMLNode>(std::move(*kept));
    }
    return out;
  }

 private:
  Result<std::unique_ptr<YAMLNode>> make(const YAMLNode& n, size_t depth) {
    if (depth > maxDepth_) return fail("yaml: document nested too deeply");
    if (++count_ > maxNodes_) return fail(fmt::format("yaml: document expands to more than {} nodes", maxNodes_));
    // Each made node adds its value and tag length. Keys are nodes too, so their text counts.
    bytes_ += n.value.size() + n.tag.size();
    if (bytes_ > maxBytes_) return fail(fmt::format("yaml: document expands to more than {} bytes", maxBytes_));
    auto out = std::make_unique<YAMLNode>();
    out->kind = n.kind;
    out->value = n.value;
    out->tag = n.tag;
    out->style = n.style;
    out->line = n.line;
    out->column = n.column;
    return out;
  }

  Result<std::unique_ptr<YAMLNode>> clone(const YAMLNode& n, size_t depth) {
    auto out = make(n, depth);
    if (!out) return out;
    for (const auto& c : n.children) {
      auto r = clone(*c, depth + 1);
      if (!r) return r;
      (*out)->children.push_back(std::move(*r));
    }
    return out;
  }

  // Only a plain, untagged "<<" or a node explicitly tagged as a merge is a merge key; a quoted
  // "<<" is an ordinary key.
  static bool isMergeKey(const YAMLNode& k) {
    if (k.kind != YAMLKind::kScalar) return false;
    if (k.tag == kMergeTag) return true;
    return k.value == "<<" && k.tag.empty() && !(k.style & (kYAMLDoubleQuoted | kYAMLSingleQuoted));
  }

  Status mapping(const YAMLNode& n, YAMLNode& out, size_t depth) {
    std::set<std::string> keys;
    std::vector<std::unique_ptr<YAMLNode>> merges;
    // The i + 1 bound skips a trailing key that has no value.
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YAMLNode& k = *n.children[i];
      // Merge values are set aside until every own key is registered, so own keys win wherever the
      // merge key stands.
      if (isMergeKey(k)) {
        auto v = expand(*n.children[i + 1], depth + 1);
        if (!v) return fail(v.error());
        merges.push_back(std::move(*v));
        continue;
      }
      auto key = expand(k, depth + 1);
      if (!key) return fail(key.error());
      // Repeats are detected only among scalar keys, by text. Non-scalar keys are never compared.
      if ((*key)->kind == YAMLKind::kScalar && !keys.insert((*key)->value).second)
        return fail(fmt::format("yaml: mapping repeats the key {}", quote((*key)->value)));
      auto v = expand(*n.children[i + 1], depth + 1);
      if (!v) return fail(v.error());
      out.children.push_back(std::move(*key));
      out.children.push_back(std::move(*v));
    }
    // Merges apply in order, and inside a list in list order. A key already in keys is skipped, so
    // the first occurrence wins. Example: own restart 'no' beats a merged always, and the first
    // map's image beats a later one.
    for (auto& m : merges) {
      std::vector<YAMLNode*> maps;
      if (m->kind == YAMLKind::kMapping) {
        maps.push_back(m.get());
      } else if (m->kind == YAMLKind::kSequence) {
        // Each list element must itself be a mapping; this is checked below.
        for (auto& e : m->children) maps.push_back(e.get());
      } else {
        return fail("yaml: merge key value must be a mapping or a list of mappings");
      }
      for (YAMLNode* map : maps) {
        if (map->kind != YAMLKind::kMapping) return fail("yaml: merge key value must be a mapping or a list of mappings");
        for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
          auto& k = map->children[i];
          if (k->kind == YAMLKind::kScalar && !keys.insert(k->value).second) continue;
          // Moving children out is possible because merges owns these expanded copies. Skipped
          // pairs are dropped with them.
          out.children.push_back(std::move(k));
          out.children.push_back(std::move(map->children[i + 1]));
        }
      }
    }
    return {};
  }

  size_t maxNodes_, maxDepth_, maxBytes_;
  size_t count_ = 0, bytes_ = 0;
  std::map<std::string, std::shared_ptr<const YAMLNode>> anchors_;
};

// Texts the emitter will not write plain although they read as their type
// (a sexagesimal 60:01 or a timestamp inside [ ]): it quotes them, and
// without the tag a quoted scalar reads back as a string.
bool plainRefused(std::string_view text, bool inFlow) {
  // Inside flow collections these characters make the emitter quote plain text. Example: "60:01"
  // inside [ ] contains ':'.
  if (inFlow && text.find_first_of(",?[]{}:") != std::string_view::npos) return true;
  // ": " and " #" would start a value or a comment anywhere.
  return text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos;
}

// libyaml output handler: appends each chunk to the std::string passed as data, and returns 1 to
// report success.
int writeToString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// An empty string becomes nullptr, so libyaml sees no anchor or tag.
yaml_char_t* chars(const std::string& s) {
  return s.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

class Writer {
 public:
  Writer() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, writeToString, &out_);
    // Unicode output keeps UTF-8 unescaped. Width -1 turns off line folding. Indent is 2 and
    // breaks are LF.
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);
    yaml_emitter_set_indent(&e_, 2);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Writer() { yaml_emitter_delete(&e_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The emitter needs stream start, document start, one root node, document end and stream end, in
  // this order. The implicit flags leave out the "---" and "..." markers.
  Result<std::string> write(const YAMLNode& root) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (auto st = emit(ev); !st) return fail(st.error());
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (auto st = emit(ev); !st) return fail(st.error());
    const YAMLNode* top = &root;
    // A document node writes only its first child. An empty document becomes one untagged null
    // scalar.
    if (root.kind == YAMLKind::kDocument) top = root.children.empty() ? nullptr : root.children[0].get();
    if (top) {
      if (auto st = node(*top, false, false); !st) return fail(st.error());
    } else {
      YAMLNode empty;
      empty.tag = std::string(kYAMLNullTag);
      if (auto st = node(empty, false, false); !st) return fail(st.error());
    }
    yaml_document_end_event_initialize(&ev, 1);
    if (auto st = emit(ev); !st) return fail(st.error());
    yaml_stream_end_event_initialize(&ev);
    if (auto st = emit(ev); !st) return fail(st.error());
    // out_ is moved out, so a Writer writes one tree.
    return std::move(out_);
  }

 private:
  Status emit(yaml_event_t& ev) {
    // The emitter takes the event over, also when it fails.
    if (!yaml_emitter_emit(&e_, &ev))
      return fail(fmt::format("yaml: {}", e_.problem ? e_.problem : "cannot write the document"));
    return {};
  }

  // inFlow carries flow style down to all descendants. isKey is true for the even-index children
  // of a mapping.
  Status node(const YAMLNode& n, bool inFlow, bool isKey) {
    yaml_event_t ev;
    int ok = 0;
    switch (n.kind) {
      case YAMLKind::kAlias:
        ok = yaml_alias_event_initialize(&ev, chars(n.value));
        break;
      case YAMLKind::kScalar: {
        std::string tag = resolvedYAMLTag(n);
        std::string text = n.value;
        // An empty null must not become '' (a string) where plain empty text
        // is not allowed.
        if (tag == kYAMLNullTag && text.empty() && (inFlow || isKey)) text = "null";
        // plainReads asks whether this text, written plain, reads back as the wanted tag. Example:
        // tag str with text "1000" resolves plain to int, so it is false.
        bool plainReads = plainYAMLTag(text) == tag;
        auto style = YAML_ANY_SCALAR_STYLE;
        // A quoted or block style from the parsed node is kept first.
        if (n.style & kYAMLDoubleQuoted) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        else if (n.style & kYAMLSingleQuoted) style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        else if (n.style & kYAMLLiteral) style = YAML_LITERAL_SCALAR_STYLE;
        else if (n.style & kYAMLFolded) style = YAML_FOLDED_SCALAR_STYLE;
        const std::string* explicitTag = nullptr;
        int plainImplicit = 0, quotedImplicit = 0;
        // Strings never need a tag: quoted forms always read as str, and plain is allowed only
        // when plainReads. With no style chosen, such a string is double-quoted. Example: "yes" is
        // written as "yes" in double quotes.
        if (tag == kYAMLStrTag) {
          plainImplicit = plainReads;
          quotedImplicit = 1;
          if (!plainReads && style == YAML_ANY_SCALAR_STYLE) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        } else if (plainReads && !plainRefused(text, inFlow)) {
          plainImplicit = 1;
          style = YAML_PLAIN_SCALAR_STYLE;
        } else {
          // Both implicit flags stay 0, so the emitter writes this tag. Example: int "60:01"
          // inside a flow list becomes !!int '60:01'.
          explicitTag = &tag;
        }
        ok = yaml_scalar_event_initialize(&ev, chars(n.anchor), explicitTag ? chars(*explicitTag) : nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                          int(text.size()), plainImplicit, quotedImplicit, style);
        break;
      }
      case YAMLKind::kSequence:
      case YAMLKind::kMapping: {
        bool seq = n.kind == YAMLKind::kSequence;
        bool flow = inFlow || (n.style & kYAMLFlow);
        // Standard collection tags and "!" are left out and marked implicit. A custom tag such as
        // !reset is written.
        bool customTag = !n.tag.empty() && n.tag != "!" && !isCollectionTag(n.tag);
        yaml_char_t* tag = customTag ? chars(n.tag) : nullptr;
        if (seq)
          ok = yaml_sequence_start_event_initialize(&ev, chars(n.anchor), tag, !customTag,
                                                    flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        else
          ok = yaml_mapping_start_event_initialize(&ev, chars(n.anchor), tag, !customTag,
                                                   flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        if (!ok) return fail("yaml: cannot write a collection");
        if (auto st = emit(ev); !st) return st;
        for (size_t i = 0; i < n.children.size(); i++)
          if (auto st = node(*n.children[i], flow, !seq && i % 2 == 0); !st) return st;
        if (seq) yaml_sequence_end_event_initialize(&ev);
        else yaml_mapping_end_event_initialize(&ev);
        return emit(ev);
      }
      case YAMLKind::kDocument:
        // Only the root may be a document; write unwraps it before calling node.
        return fail("yaml: a document inside a document");
    }
    if (!ok) return fail("yaml: cannot write a node");
    return emit(ev);
  }

  yaml_emitter_t e_;
  std::string out_;
};

}  // namespace

// Patterns are tried in order and must match the whole text. Example: "0089" is int, "1.5" fails
// int and is float, "Yes please" matches nothing and is str.
std::string plainYAMLTag(std::string_view text) {
  const PlainPatterns& p = plainPatterns();
  if (RE2::FullMatch(text, p.null)) return std::string(kYAMLNullTag);
  if (RE2::FullMatch(text, p.boolean)) return std::string(kYAMLBoolTag);
  if (RE2::FullMatch(text, p.integer)) return std::string(kYAMLIntTag);
  if (RE2::FullMatch(text, p.floating)) return std::string(kYAMLFloatTag);
  if (RE2::FullMatch(text, p.timestamp)) return std::string(kTimestampTag);
  // "<<" and "=" have their own YAML 1.1 types (merge and value), so plain text of either needs
  // quoting as a string.
  if (text == "<<") return std::string(kMergeTag);
  if (text == "=") return std::string(kValueTag);
  return std::string(kYAMLStrTag);
}

// In order: "!" gives str, an explicit tag wins, a quoted or block style gives str, and otherwise
// the plain text decides.
std::string resolvedYAMLTag(const YAMLNode& n) {
  if (n.kind != YAMLKind::kScalar) return {};
  if (n.tag == "!") return std::string(kYAMLStrTag);  // the non-specific tag of a quoted or "! x" scalar
  if (!n.tag.empty()) return n.tag;
  if (n.style & (kYAMLDoubleQuoted | kYAMLSingleQuoted | kYAMLLiteral | kYAMLFolded)) return std::string(kYAMLStrTag);
  return plainYAMLTag(n.value);
}

void pinYAMLTags(YAMLNode& n) {
  // Keys are pinned too. Collection tags are left as they are.
  if (n.kind == YAMLKind::kScalar) n.tag = resolvedYAMLTag(n);
  for (auto& c : n.children) pinYAMLTags(*c);
}

std::unique_ptr<YAMLNode> yamlString(std::string text) {
  auto n = std::make_unique<YAMLNode>();
  n->kind = YAMLKind::kScalar;
  n->value = std::move(text);
  // With the str tag the writer quotes the text wherever plain would read as another type.
  n->tag = std::string(kYAMLStrTag);
  return n;
}

// A new Expander per call, so counts and anchors start fresh. The root is at depth 0.
Result<std::unique_ptr<YAMLNode>> expandYAML(const YAMLNode& root, size_t maxNodes, size_t maxDepth, size_t maxBytes) {
  Expander x(maxNodes, maxDepth, maxBytes);
  return x.expand(root, 0);
}

Result<std::string> writeYAML(const YAMLNode& root) {
  Writer w;
  return w.write(root);
}

}  // namespace vorna
