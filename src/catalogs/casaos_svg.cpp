/*
 * Rebuilds an SVG document from scratch. An expat namespace-aware parser streams start tags, end
 * tags and text into SVGSanitizer, which checks each one against fixed allow-lists and appends an
 * escaped copy of what passes to out_. Written elements sit on stack_. Inside the root,
 * foreign-namespace and SVG metadata subtrees are skipped by counting depth in dropDepth_.
 * Anything else outside the lists stops the parse, and the first error found is kept. Attribute
 * values go through sanitizeSVGAttribute, which sends style, href, id and class to their own
 * checks and everything else to safeSVGValue, while text is buffered in text_ and judged whole at
 * the next tag, comment or instruction.
 */
#include "catalogs/casaos_svg.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "catalogs/casaos_raster.h"

namespace vorna::catalogs::casaos {

namespace {

// Namespace names are identifiers only: the sanitiser never fetches them.
constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
// Attributes in this namespace keep only their local name, so xlink:href is written as href.
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";
// Expat joins a namespace name and a local name with this; a local name never
// holds it, so the last one splits them.
constexpr char kNSSeparator = '\n';

// Counts every start tag, dropped ones included; the 4097th fails.
constexpr size_t kMaxSVGElements = 4096;
// Bounds both the written elements open at once and the depth inside a dropped subtree.
constexpr size_t kMaxSVGDepth = 64;
constexpr size_t kMaxSVGIdentifier = 256;
// Bound on the base64 payload after its data prefix, in characters.
constexpr size_t kMaxEmbeddedEncoded = 8'388'608;
// Bound on the decoded size as estimated from the payload length.
constexpr size_t kMaxEmbeddedDecoded = 6'291'456;
// Each side of an embedded raster must lie in 1..kMaxEmbeddedSide pixels.
constexpr int64_t kMaxEmbeddedSide = 4096;

// Local names allowed as elements; any other name fails the document unless its subtree is dropped
// as foreign or metadata.
constexpr std::array<std::string_view, 50> kSVGElements = {
    "svg", "g", "defs", "symbol", "use", "title", "desc", "style", "linearGradient", "radialGradient", "stop",
    "pattern", "clipPath", "mask", "path", "rect", "circle", "ellipse", "line", "polyline", "polygon", "image",
    "text", "tspan", "textPath", "filter", "feBlend", "feColorMatrix", "feComponentTransfer", "feComposite",
    "feConvolveMatrix", "feDiffuseLighting", "feDisplacementMap", "feDistantLight", "feDropShadow", "feFlood",
    "feFuncA", "feFuncB", "feFuncG", "feFuncR", "feGaussianBlur", "feMerge", "feMergeNode", "feMorphology",
    "feOffset", "fePointLight", "feSpecularLighting", "feSpotLight", "feTile", "feTurbulence"};

// Attribute local names that are kept; others are silently dropped, except names starting with
// "on", which fail.
constexpr std::array<std::string_view, 102> kSVGAttributes = {
    "id", "class", "style", "href", "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "width",
    "height", "d", "points", "pathLength", "transform", "viewBox", "preserveAspectRatio", "fill", "fill-opacity",
    "fill-rule", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit",
    "stroke-dasharray", "stroke-dashoffset", "stroke-opacity", "opacity", "color", "display", "visibility",
    "overflow", "clip-path", "clip-rule", "mask", "filter", "stop-color", "stop-opacity", "offset", "font-family",
    "font-size", "font-style", "font-weight", "text-anchor", "dominant-baseline", "alignment-baseline",
    "letter-spacing", "word-spacing", "text-decoration", "writing-mode", "vector-effect", "shape-rendering",
    "color-interpolation-filters", "flood-color", "flood-opacity", "lighting-color", "stdDeviation", "in", "in2",
    "result", "mode", "type", "values", "operator", "k1", "k2", "k3", "k4", "radius", "baseFrequency",
    "numOctaves", "seed", "stitchTiles", "scale", "xChannelSelector", "yChannelSelector", "order", "kernelMatrix",
    "divisor", "bias", "targetX", "targetY", "edgeMode", "kernelUnitLength", "surfaceScale", "diffuseConstant",
    "specularConstant", "specularExponent", "limitingConeAngle", "pointsAtX", "pointsAtY", "pointsAtZ", "z",
    "azimuth", "elevation"};

// Properties kept in a style attribute. The text of a style element is not filtered by property,
// only by safeSVGValue.
constexpr std::array<std::string_view, 30> kSVGStyleProperties = {
    "color", "fill", "fill-opacity", "fill-rule", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
    "stroke-miterlimit", "stroke-dasharray", "stroke-dashoffset", "stroke-opacity", "opacity", "display",
    "visibility", "clip-path", "clip-rule", "mask", "filter", "stop-color", "stop-opacity", "font-family",
    "font-size", "font-style", "font-weight", "text-anchor", "dominant-baseline", "letter-spacing", "word-spacing",
    "vector-effect"};

// image-set() takes a quoted text as an address, without url().
constexpr std::array<std::string_view, 11> kSVGUnsafeMarkers = {
    "javascript:", "vbscript:", "data:", "file:", "http:", "https:", "@import", "expression(", "-moz-binding",
    "behavior:", "image-set("};

// An accepted data-address prefix, in lower case, and the format name readRasterHeader must report
// for it.
struct EmbeddedKind {
  std::string_view prefix, kind;
};
constexpr std::array<EmbeddedKind, 3> kEmbeddedKinds = {{{"data:image/png;base64,", "png"},
                                                         {"data:image/jpeg;base64,", "jpeg"},
                                                         {"data:image/webp;base64,", "webp"}}};

using NameSet = std::unordered_set<std::string_view>;

// Builds a hash set of views into the constexpr arrays, which live for the whole program, so the
// views never dangle.
template <size_t N>
NameSet svgNameSet(const std::array<std::string_view, N>& names) {
  return NameSet(names.begin(), names.end());
}

// A function-local static is built once, on first use, even when first calls run concurrently.
const NameSet& svgElementSet() {
  static const NameSet s = svgNameSet(kSVGElements);
  return s;
}
const NameSet& svgAttributeSet() {
  static const NameSet s = svgNameSet(kSVGAttributes);
  return s;
}
const NameSet& svgStyleSet() {
  static const NameSet s = svgNameSet(kSVGStyleProperties);
  return s;
}

// The blank set that class names are split on.
constexpr const char* kSVGBlanks = " \t\r\n\f\v";

// True for empty or whitespace-only text, as trimSpace judges it.
bool svgBlank(std::string_view s) { return trimSpace(s).empty(); }

// The escaping of text and attribute values in the written document.
void svgEscapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
}

// Expat hands names as namespace, separator, local name; a name without a namespace has no
// separator.
struct SVGName {
  std::string_view space, local;
};
// Splits at the last separator: namespace, newline, "rect" gives that namespace and "rect"; plain
// "rect" gives an empty space.
SVGName splitSVGName(std::string_view full) {
  auto sep = full.rfind(kNSSeparator);
  if (sep == std::string_view::npos) return {{}, full};
  return {full.substr(0, sep), full.substr(sep + 1)};
}

// Holds the state of one pass over one input and is built for a single run() call; only a view of
// the input is kept, so the input must outlive it.
class SVGSanitizer {
 public:
  explicit SVGSanitizer(std::string_view input) : input_(input) {}

  // Returns the written document only when parsing ended without error, the root was both opened
  // and closed, and no element is left open.
  Result<std::string> run() {
    // XML_Parse takes an int length, so larger input can't be passed in one call.
    if (input_.size() > size_t(INT_MAX)) return fail("decode SVG: input is too large");
    XML_Parser p = XML_ParserCreateNS(nullptr, kNSSeparator);
    if (!p) return fail("decode SVG: out of memory");
    parser_ = p;
    XML_SetUserData(p, this);
    // No parameter entity is ever parsed, independently of the doctype handler.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(p, &SVGSanitizer::onStart, &SVGSanitizer::onEnd);
    XML_SetCharacterDataHandler(p, &SVGSanitizer::onText);
    XML_SetCommentHandler(p, &SVGSanitizer::onComment);
    XML_SetProcessingInstructionHandler(p, &SVGSanitizer::onPI);
    XML_SetStartDoctypeDeclHandler(p, &SVGSanitizer::onDoctype);
    XML_SetEntityDeclHandler(p, &SVGSanitizer::onEntityDecl);
    out_.reserve(input_.size());
    // One call with isFinal set parses the whole input; a stop() inside a handler makes it return
    // XML_STATUS_ERROR.
    XML_Status status = XML_Parse(p, input_.data(), int(input_.size()), XML_TRUE);
    // Flushes text still pending after the last tag, so text after the root is judged too.
    if (status != XML_STATUS_ERROR && !failed_) flushText();
    Error tokenizerError;
    bool tokenizerFailed = false;
    // An error while failed_ is set is the abort from stop(), not a syntax problem, so only other
    // errors are mapped; the mapping reads the parser, so it runs before XML_ParserFree.
    if (status == XML_STATUS_ERROR && !failed_) {
      tokenizerFailed = true;
      tokenizerError = mapTokenizerError(XML_GetErrorCode(p), XML_GetCurrentByteIndex(p),
                                         XML_GetCurrentLineNumber(p));
    }
    XML_ParserFree(p);
    parser_ = nullptr;
    // The sanitiser's own message wins over the tokenizer's.
    if (failed_) return fail(error_);
    if (tokenizerFailed) return fail(tokenizerError);
    // Refuses a parse that ended without a written and closed root.
    if (!rootWritten_ || !rootClosed_ || !stack_.empty()) return fail("SVG root element is incomplete");
    return std::move(out_);
  }

 private:
  // Keeps only the first message and ignores later stops. XML_StopParser with resumable false ends
  // the parse, and the handlers also check failed_, so nothing more is written after it.
  void stop(std::string message) {
    if (failed_) return;
    failed_ = true;
    error_ = Error(std::move(message));
    XML_StopParser(parser_, XML_FALSE);
  }

  // What the tokenizer refused, in the sanitiser's words where one fits.
  Error mapTokenizerError(XML_Error code, XML_Index at, XML_Size line) const {
    std::string_view rest;
    // rest is the input from the error position on; it stays empty when expat reports no usable
    // position.
    if (at >= 0 && size_t(at) <= input_.size()) rest = input_.substr(size_t(at));
    switch (code) {
      case XML_ERROR_NO_ELEMENTS:
      case XML_ERROR_UNCLOSED_TOKEN:
      case XML_ERROR_PARTIAL_CHAR:
        // A no-elements error always counts as an incomplete root. An unclosed token or partial
        // character counts as one only when nothing but blanks follows the error position.
        if (trimSpace(rest).empty() || code == XML_ERROR_NO_ELEMENTS) return Error("SVG root element is incomplete");
        break;
      case XML_ERROR_TAG_MISMATCH:
        return Error("SVG elements are not balanced");
      case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        // After the root, another tag that is not a comment or instruction counts as extra
        // content, and anything that doesn't start with '<' counts as stray text.
        if (rest.starts_with("<") && rest.size() > 1 && rest[1] != '!' && rest[1] != '?')
          return Error("SVG contains content after the root element");
        if (!rest.empty() && rest[0] != '<') return Error("SVG contains text outside the root element");
        break;
      case XML_ERROR_SYNTAX:
      case XML_ERROR_INVALID_TOKEN:
        // A syntax error is blamed on stray text only outside the root, before it opened or after
        // it closed, and only when a non-blank run ends at the error position.
        if ((!rootWritten_ || rootClosed_) && textRunBefore(at))
          return Error("SVG contains text outside the root element");
        break;
      default:
        break;
    }
    // Fallback: the tokenizer's own message, with the line it reports.
    return Error(fmt::format("decode SVG: XML syntax error on line {}: {}", line, XML_ErrorString(code)));
  }

  // Whether the tokenizer stopped at the end of a run of text outside any
  // markup (it reports the position after the text it could not place).
  bool textRunBefore(XML_Index at) const {
    if (at <= 0 || size_t(at) > input_.size()) return false;
    std::string_view before = input_.substr(0, size_t(at));
    auto mark = before.find_last_of("<>");
    // The last markup character before the position is '<', so the tokenizer stopped inside a tag,
    // not after text.
    if (mark != std::string_view::npos && before[mark] == '<') return false;
    // The run is everything after the last '>', or the whole prefix when there is none: for
    // "junk<svg/>" stopped at 4 it is "junk".
    std::string_view run = mark == std::string_view::npos ? before : before.substr(mark + 1);
    // Three leading bytes matching this prefix are ignored before the blank test.
    if (run.starts_with("\xef\xbb\xbf")) run.remove_prefix(3);
    return !svgBlank(run);
  }

  // Text arrives in pieces; it is judged whole, as one run between tags.
  void flushText() {
    if (text_.empty()) return;
    // Moves the text out first so that stop() and later handlers see an empty buffer.
    std::string text = std::move(text_);
    text_.clear();
    // Text inside a dropped subtree is discarded unread.
    if (dropDepth_ > 0) return;
    // Outside the root, only blank text is allowed.
    if (stack_.empty()) {
      if (!svgBlank(text)) stop("SVG contains text outside the root element");
      return;
    }
    const std::string& top = stack_.back();
    // Style text is kept but must pass safeSVGValue as a whole. Title and desc text is kept as is.
    // Other elements may hold only blank text, which is dropped, as in "<text>  <tspan/>
    // </text>".
    if (top == "style") {
      if (!safeSVGValue(text)) return stop("SVG style element contains an unsafe value");
      svgEscapeInto(out_, text);
    } else if (top == "title" || top == "desc") {
      svgEscapeInto(out_, text);
    } else if (!svgBlank(text)) {
      stop(fmt::format("SVG text in {} is not allowed", top));
    }
  }

  void start(const XML_Char* fullName, const XML_Char** attrs) {
    // Pending text belongs to the parent and is judged before this tag changes the stack.
    flushText();
    if (failed_) return;
    if (rootClosed_) return stop("SVG contains content after the root element");
    // Counted before the drop check, so dropped elements count toward the limit too.
    if (++elements_ > kMaxSVGElements) return stop("SVG contains too many elements");
    // With 64 elements open, the next start fails: svg plus 63 nested g pass, svg plus 64 do not.
    if (stack_.size() >= kMaxSVGDepth) return stop("SVG nesting is too deep");
    // Inside a dropped subtree only depth is tracked, and end() unwinds it tag by tag.
    if (dropDepth_ > 0) {
      if (++dropDepth_ > kMaxSVGDepth) stop("SVG nesting is too deep");
      return;
    }
    SVGName name = splitSVGName(fullName);
    // An element with no namespace is treated as SVG; only a non-empty, non-SVG namespace is
    // foreign.
    bool foreign = !name.space.empty() && name.space != kSVGNamespace;
    // Inside the root, a foreign element or an SVG-namespace metadata element starts a dropped
    // subtree; as the root, a foreign element fails below.
    if (rootWritten_ && !stack_.empty() && (foreign || (name.space == kSVGNamespace && name.local == "metadata"))) {
      dropDepth_ = 1;
      return;
    }
    if (foreign) return stop(fmt::format("SVG uses unsupported namespace {}", quote(name.space)));
    if (!svgElementSet().contains(name.local)) return stop(fmt::format("SVG element {} is not allowed", quote(name.local)));
    // The first written element must be svg; the allow-list check runs first, so an unknown root
    // reports its own name.
    if (!rootWritten_ && name.local != "svg") return stop("SVG root element is required");

    std::string tag = "<";
    tag += name.local;
    // Only the root declares the namespace; every written name is unprefixed, so descendants
    // inherit it.
    if (!rootWritten_) tag += " xmlns=\"http://www.w3.org/2000/svg\"";
    std::vector<std::string_view> written;
    // attrs alternates name and value and ends with a null name.
    for (size_t i = 0; attrs[i]; i += 2) {
      SVGName an = splitSVGName(attrs[i]);
      // Namespace declarations, if reported as attributes, are skipped, and so is any attribute in
      // a namespace other than XLink.
      if (equalFold(an.local, "xmlns") && an.space.empty()) continue;
      if (equalFold(an.space, "xmlns")) continue;
      if (!an.space.empty() && !equalFold(an.space, kXLinkNamespace)) continue;
      auto kept = sanitizeSVGAttribute(name.local, an.local, attrs[i + 1]);
      // An error fails the whole document; keep false drops just this attribute.
      if (!kept) return stop(kept.error().message());
      if (!kept->keep) continue;
      // An XLink href and a plain one both become "href": the document keeps
      // the first, as a second would make it malformed.
      if (std::find(written.begin(), written.end(), an.local) != written.end()) continue;
      // written holds the local names already emitted for this element.
      written.push_back(an.local);
      tag += ' ';
      tag += an.local;
      tag += "=\"";
      svgEscapeInto(tag, kept->value);
      tag += '"';
    }
    tag += '>';
    // The tag is built apart and appended only after every attribute passed, so a failure leaves
    // no half-written tag in out_.
    out_ += tag;
    rootWritten_ = true;
    // stack_ stores the local name, and end() matches on it.
    stack_.emplace_back(name.local);
  }

  void end(const XML_Char* fullName) {
    flushText();
    if (failed_) return;
    // The end of an element inside a dropped subtree, including the one that started it, which
    // brings dropDepth_ back to 0.
    if (dropDepth_ > 0) {
      dropDepth_--;
      return;
    }
    SVGName name = splitSVGName(fullName);
    // Matches by local name only.
    if (stack_.empty() || stack_.back() != name.local) return stop("SVG elements are not balanced");
    out_ += "</";
    out_ += name.local;
    out_ += '>';
    stack_.pop_back();
    // Closing the last open element closes the root, and any later start fails in start().
    if (stack_.empty()) rootClosed_ = true;
  }

  // Static trampolines for expat: the user data is this sanitiser, and each one skips its work
  // once failed_ is set.
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<SVGSanitizer*>(self);
    if (!s->failed_) s->start(name, attrs);
  }
  static void XMLCALL onEnd(void* self, const XML_Char* name) {
    auto* s = static_cast<SVGSanitizer*>(self);
    if (!s->failed_) s->end(name);
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int len) {
    auto* s = static_cast<SVGSanitizer*>(self);
    // Text is only buffered here; it is judged in flushText at the next boundary.
    if (!s->failed_) s->text_.append(text, size_t(len));
  }
  // Comments are never written; flushing here makes the text on each side of a comment its own
  // run.
  static void XMLCALL onComment(void* self, const XML_Char*) {
    auto* s = static_cast<SVGSanitizer*>(self);
    if (!s->failed_) s->flushText();
  }
  // The instruction is never written; only a target equal to xml, ignoring case, passes.
  static void XMLCALL onPI(void* self, const XML_Char* target, const XML_Char*) {
    auto* s = static_cast<SVGSanitizer*>(self);
    if (s->failed_) return;
    s->flushText();
    if (!equalFold(target, "xml")) s->stop(fmt::format("SVG processing instruction {} is not allowed", quote(target)));
  }
  // Called before the internal subset is read: no entity is ever declared.
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<SVGSanitizer*>(self)->stop("SVG directives and doctypes are not allowed");
  }
  // Fires for any entity declaration reached; the doctype handler stops the parse before one is
  // read.
  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<SVGSanitizer*>(self)->stop("SVG directives and doctypes are not allowed");
  }

  // A view: the caller's buffer must outlive run().
  std::string_view input_;
  // Set only during run(), so that stop() can halt the parse.
  XML_Parser parser_ = nullptr;
  std::string out_;
  // Character data received since the last flush.
  std::string text_;
  // Local names of the written elements still open, root first.
  std::vector<std::string> stack_;
  // Every start tag seen, dropped or not.
  size_t elements_ = 0;
  // Zero outside a dropped subtree; otherwise the number of dropped elements open.
  size_t dropDepth_ = 0;
  bool rootWritten_ = false;
  bool rootClosed_ = false;
  bool failed_ = false;
  // The first stop() message, meaningful only when failed_ is set.
  Error error_;
};

}  // namespace

// Accepts 1 to 256 characters from letters, digits, '-', '.', ':' and '_', not starting with a
// digit: "x.y" passes, "1a" fails.
bool validSVGIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxSVGIdentifier) return false;
  if (text[0] >= '0' && text[0] <= '9') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A '#' followed by a valid identifier; "#" alone and "other.svg#a" fail.
bool validSVGLocalReference(std::string_view text) {
  return text.size() > 1 && text[0] == '#' && validSVGIdentifier(text.substr(1));
}

// Refuses any backslash, any listed marker in any letter case, and any url( whose content isn't a
// local reference. After the last url(, the bare letters url also fail. Empty text passes.
bool safeSVGValue(std::string_view text) {
  // A CSS escape spells any word without its letters (\75rl( is url(),
  // so no marker below could be trusted once one is allowed.
  if (text.find('\\') != std::string_view::npos) return false;
  std::string lower = toLower(text);
  for (auto marker : kSVGUnsafeMarkers) {
    if (lower.find(marker) != std::string::npos) return false;
  }
  std::string_view rest = lower;
  while (true) {
    auto open = rest.find("url(");
    // No url( left, so any remaining "url" is a reference without its parenthesis: "url(#a) url"
    // fails.
    if (open == std::string_view::npos) return rest.find("url") == std::string_view::npos;
    rest = rest.substr(open + 4);
    auto close = rest.find(')');
    // An unclosed url( such as "url(#a" fails.
    if (close == std::string_view::npos) return false;
    // Blanks, then quotes, are stripped: " url( '#a' )" yields "#a", while "url()" yields an empty
    // reference, which fails.
    std::string ref = trim(trimSpace(rest.substr(0, close)), "'\"");
    // The reference was lower-cased with the rest; identifiers allow both cases alike.
    if (!validSVGLocalReference(ref)) return false;
    rest = rest.substr(close + 1);
  }
}

// Keeps only allowed properties and drops declarations with no colon, unknown names or empty
// values; an allowed value that fails safeSVGValue fails the whole attribute. "FILL : red
// ;stroke:blue!important;;x" gives "fill:red;stroke:blue".
Result<std::string> sanitizeSVGInlineStyle(std::string_view text) {
  std::vector<std::string> kept;
  for (const std::string& decl : split(text, ";")) {
    auto colon = decl.find(':');
    if (colon == std::string::npos) continue;
    std::string prop = toLower(trimSpace(std::string_view(decl).substr(0, colon)));
    std::string_view value = std::string_view(decl).substr(colon + 1);
    // Only a lower-case "!important" right at the end of the untrimmed value is removed, all 10 of
    // its characters.
    if (value.ends_with("!important")) value.remove_suffix(10);
    std::string v = trimSpace(value);
    if (!svgStyleSet().contains(prop) || v.empty()) continue;
    if (!safeSVGValue(v)) return fail(fmt::format("SVG style property {} contains an unsafe value", quote(prop)));
    // Rewritten without spaces around the colon; join yields an empty string when nothing is kept.
    kept.push_back(prop + ":" + v);
  }
  return join(kept, ";");
}

Result<std::string> strictBase64Decode(std::string_view text) {
  auto out = base64Decode(text);
  if (!out) return out;
  // The bits of the last data character that carry no byte must be zero.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (pad > 0) {
    // The last data character before the padding. For "QR==", c is 'R' with value 17, and 17 &
    // 0x0f is 1, so the input fails at byte 1.
    char c = text[text.size() - pad - 1];
    int v = (c >= 'A' && c <= 'Z') ? c - 'A' : (c >= 'a' && c <= 'z') ? c - 'a' + 26
                                           : (c >= '0' && c <= '9') ? c - '0' + 52 : c == '+' ? 62 : 63;
    int unused = pad == 2 ? 0x0f : 0x03;
    if (v & unused) return fail(fmt::format("illegal base64 data at input byte {}", text.size() - pad - 1));
  }
  return out;
}

// Reads only the header: the bytes must be non-empty, of a format readRasterHeader recognises, of
// the declared kind, and within 1..4096 pixels on each side.
Status validateEmbeddedRaster(std::string_view bytes, std::string_view kind) {
  if (bytes.empty()) return fail("SVG embedded image is empty");
  auto h = readRasterHeader(bytes);
  if (!h) return fail(fmt::format("decode SVG embedded {} image: {}", kind, h.error().message()));
  if (h->format != kind) return fail(fmt::format("SVG embedded image declares {} but contains {}", kind, h->format));
  if (h->width < 1 || h->width > kMaxEmbeddedSide || h->height < 1 || h->height > kMaxEmbeddedSide)
    return fail(fmt::format("SVG embedded image dimensions must be between 1 and {} pixels", kMaxEmbeddedSide));
  return {};
}

// Checks prefix, size and encoding, decodes strictly and validates the header. On success the href
// is rebuilt with a lower-case prefix and the original payload.
Result<std::string> sanitizeSVGEmbeddedImage(std::string_view value) {
  // Only the first 32 characters are lower-cased, which covers the longest prefix, so the payload
  // keeps its case.
  std::string lower = toLower(value.substr(0, 32));
  const EmbeddedKind* found = nullptr;
  for (const auto& k : kEmbeddedKinds) {
    if (lower.starts_with(k.prefix)) {
      found = &k;
      break;
    }
  }
  if (!found) return fail("SVG image href must embed PNG, JPEG, or WebP data");
  std::string_view payload = value.substr(found->prefix.size());
  if (payload.empty() || payload.size() > kMaxEmbeddedEncoded) return fail("SVG embedded image has an invalid encoded size");
  if (payload.find_first_of(" \t\r\n") != std::string_view::npos) return fail("SVG embedded image contains whitespace");
  // Each 4 characters give up to 3 bytes; a payload under 4 characters, such as "QQ=", estimates 0
  // and is refused here.
  size_t estimate = payload.size() / 4 * 3;
  if (estimate < 1 || estimate > kMaxEmbeddedDecoded) return fail("SVG embedded image exceeds the decoded size limit");
  auto bytes = strictBase64Decode(payload);
  if (!bytes) return fail(bytes.error().wrap("SVG embedded image is not valid base64"));
  if (auto st = validateEmbeddedRaster(*bytes, found->kind); !st) return fail(st.error());
  return fmt::format("data:image/{};base64,{}", found->kind, payload);
}

// The "on" prefix check runs before the allow-list, so an unknown event attribute such as ONCLICK
// fails instead of being dropped.
Result<SVGAttributeResult> sanitizeSVGAttribute(std::string_view element, std::string_view name,
                                                std::string_view value) {
  if (toLower(name).starts_with("on")) return fail(fmt::format("SVG event attribute {} is not allowed", quote(name)));
  // Unknown names give keep false: the attribute is dropped and the document goes on.
  if (!svgAttributeSet().contains(name)) return SVGAttributeResult{};
  std::string v = trimSpace(value);
  if (name == "style") {
    auto s = sanitizeSVGInlineStyle(v);
    if (!s) return fail(s.error());
    // A style left empty after filtering is dropped.
    return SVGAttributeResult{*s, !s->empty()};
  }
  // On image, href must hold embedded raster data; everywhere else it must be a local reference.
  if (name == "href" && element == "image") {
    auto img = sanitizeSVGEmbeddedImage(v);
    if (!img) return fail(img.error());
    return SVGAttributeResult{std::move(*img), true};
  }
  if (name == "href") {
    if (!validSVGLocalReference(v)) return fail("SVG href must reference an element in the same document");
    return SVGAttributeResult{std::move(v), true};
  }
  if (name == "id") {
    if (!validSVGIdentifier(v)) return fail("SVG id is invalid");
    return SVGAttributeResult{std::move(v), true};
  }
  if (name == "class") {
    // Each blank-separated token must be an identifier; the value is kept with its inner blanks
    // and trimmed only at the ends.
    size_t i = 0;
    while (i < v.size()) {
      size_t start = v.find_first_not_of(kSVGBlanks, i);
      if (start == std::string::npos) break;
      size_t stopAt = std::min(v.find_first_of(kSVGBlanks, start), v.size());
      if (!validSVGIdentifier(std::string_view(v).substr(start, stopAt - start))) return fail("SVG class name is invalid");
      i = stopAt;
    }
    return SVGAttributeResult{std::move(v), true};
  }
  // Every other allowed attribute goes through the generic value check.
  if (!safeSVGValue(v)) return fail(fmt::format("SVG attribute {} contains an unsafe value", quote(name)));
  return SVGAttributeResult{std::move(v), true};
}

// Each call uses its own sanitiser, so concurrent calls share only the read-only sets.
Result<std::string> sanitizeSVG(std::string_view input) { return SVGSanitizer(input).run(); }

}  // namespace vorna::catalogs::casaos
