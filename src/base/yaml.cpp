/*
 * Turns YAML text into a YAMLNode tree by pulling libyaml parser events. Parser owns the libyaml
 * parser and turns a parse failure into an error carrying a 1-based line. TreeBuilder reads one
 * node per call and recurses through collections, counting nodes across the whole document and
 * checking depth. parseYAML walks the stream events, builds only the first document's root under a
 * document node and stops there. decodeYAMLScalar reuses parseYAML to decode one scalar token.
 */
#include "base/yaml.h"

#include <yaml.h>

#include <algorithm>

#include <fmt/format.h>

namespace vorna {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; the caller deletes it.
  Status next(yaml_event_t& ev) {
    if (!yaml_parser_parse(&p_, &ev)) {
      // problem may be null, so a fixed message stands in. problem_mark.line is 0-based, hence the
      // +1.
      std::string msg = p_.problem ? p_.problem : "invalid YAML";
      return fail(fmt::format("yaml: line {}: {}", p_.problem_mark.line + 1, msg));
    }
    return {};
  }

 private:
  yaml_parser_t p_;
};

// Frees the event's strings on every exit path, including early error returns.
struct Event {
  yaml_event_t ev{};
  ~Event() { yaml_event_delete(&ev); }
};

// An absent tag or anchor comes back as null and is stored as "", so an empty field means absent.
std::string text(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// count_ is shared across all recursive node calls of one document, so maxNodes_ bounds the whole
// tree, not each collection.
class TreeBuilder {
 public:
  TreeBuilder(Parser& p, size_t maxNodes) : p_(p), maxNodes_(maxNodes) {}

  // Reads one node whose first event is `first`.
  Result<std::unique_ptr<YAMLNode>> node(const yaml_event_t& first, size_t depth) {
    // The root is read at depth 1, so up to kMaxYAMLDepth levels are accepted.
    if (depth > kMaxYAMLDepth) return fail("yaml: document nested too deeply");
    // The count is raised before allocation, so the (maxNodes_+1)th node fails before it is built.
    if (++count_ > maxNodes_) return fail("yaml: document too large");
    auto n = std::make_unique<YAMLNode>();
    // libyaml marks are 0-based. The +1 gives the 1-based line and byte column that YAMLNode
    // documents.
    n->line = int(first.start_mark.line) + 1;
    n->column = int(first.start_mark.column) + 1;
    switch (first.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = first.data.scalar;
        n->kind = YAMLKind::kScalar;
        // The explicit length keeps embedded NUL bytes.
        n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
        n->tag = text(s.tag);
        n->anchor = text(s.anchor);
        // A scalar counts as tagged only when a tag is present and neither implicit flag is set.
        if (!n->tag.empty() && !s.plain_implicit && !s.quoted_implicit) n->style |= kYAMLTagged;
        // The plain style sets no flag, so a scalar with no style bit was plain.
        switch (s.style) {
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n->style |= kYAMLDoubleQuoted; break;
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: n->style |= kYAMLSingleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: n->style |= kYAMLLiteral; break;
          case YAML_FOLDED_SCALAR_STYLE: n->style |= kYAMLFolded; break;
          default: break;
        }
        return n;
      }
      case YAML_ALIAS_EVENT:
        n->kind = YAMLKind::kAlias;
        // Aliases are not resolved here; the node only keeps the anchor name.
        n->value = text(first.data.alias.anchor);
        return n;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = first.type == YAML_SEQUENCE_START_EVENT;
        n->kind = seq ? YAMLKind::kSequence : YAMLKind::kMapping;
        n->tag = text(seq ? first.data.sequence_start.tag : first.data.mapping_start.tag);
        n->anchor = text(seq ? first.data.sequence_start.anchor : first.data.mapping_start.anchor);
        bool implicit = seq ? first.data.sequence_start.implicit : first.data.mapping_start.implicit;
        if (!n->tag.empty() && !implicit) n->style |= kYAMLTagged;
        bool flow = seq ? first.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : first.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        if (flow) n->style |= kYAMLFlow;
        auto end = seq ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
        // Pulls child events until the matching end event. Each key and each value is one node, so
        // a mapping's children alternate key, value.
        for (;;) {
          // node copies every string out of the event, so each child event can be freed at the end
          // of its iteration.
          Event e;
          if (auto st = p_.next(e.ev); !st) return fail(st.error());
          if (e.ev.type == end) return n;
          auto child = node(e.ev, depth + 1);
          // A failed child ends the whole read, and the partly built n is discarded.
          if (!child) return child;
          n->children.push_back(std::move(*child));
        }
      }
      default:
        // Document or stream events inside a node mean the event sequence is malformed.
        return fail("yaml: unexpected event");
    }
  }

 private:
  Parser& p_;
  size_t maxNodes_;
  size_t count_ = 0;
};

}  // namespace

Result<std::unique_ptr<YAMLNode>> parseYAML(std::string_view input) { return parseYAML(input, kMaxYAMLNodes); }

Result<std::unique_ptr<YAMLNode>> parseYAML(std::string_view input, size_t maxNodes) {
  Parser p(input);
  // The caller's bound can only lower the built-in limit, never raise it.
  TreeBuilder b(p, std::min(maxNodes, kMaxYAMLNodes));
  auto doc = std::make_unique<YAMLNode>();
  doc->kind = YAMLKind::kDocument;
  // Position 1,1 stays for a stream with no document.
  doc->line = doc->column = 1;
  for (;;) {
    Event e;
    if (auto st = p.next(e.ev); !st) return fail(st.error());
    switch (e.ev.type) {
      case YAML_STREAM_START_EVENT: continue;
      // Reached with no document (for example empty input), this returns a document node without
      // children.
      case YAML_STREAM_END_EVENT: return doc;
      case YAML_DOCUMENT_START_EVENT: {
        doc->line = int(e.ev.start_mark.line) + 1;
        doc->column = int(e.ev.start_mark.column) + 1;
        Event first;
        if (auto st = p.next(first.ev); !st) return fail(st.error());
        // A document that ends right after it starts gives a document node with no children.
        if (first.ev.type == YAML_DOCUMENT_END_EVENT) return doc;
        auto root = b.node(first.ev, 1);
        if (!root) return fail(root.error());
        doc->children.push_back(std::move(*root));
        // Only the first document counts; what follows is not read.
        return doc;
      }
      default: return fail("yaml: unexpected event");
    }
  }
}

Result<std::string> decodeYAMLScalar(std::string_view token) {
  auto doc = parseYAML(token);
  if (!doc) return fail(doc.error());
  // A token holding no document, such as "", decodes to the empty string.
  if ((*doc)->children.empty()) return std::string();
  const YAMLNode& n = *(*doc)->children[0];
  // Collections and alias tokens are refused.
  if (n.kind != YAMLKind::kScalar) return fail("yaml: not a scalar");
  return n.value;
}

}  // namespace vorna
