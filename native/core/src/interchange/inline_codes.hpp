// Which elements of a TMX or XLIFF segment are inline codes, and a count of
// them kept while the segment is read, so that a segment with more codes
// than a unit may carry is refused at the first code past the bound, before
// the rest of it is read or built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesra/placeholder.hpp"

namespace tesra::interchange {

// The most inline codes one segment may carry: the placeholder projection
// every unit passes through holds no more.
inline constexpr std::size_t kMaxInlineCodes = placeholder::kDefaultMaxOccurrences;

// TMX: an opening and a closing code around their content.
bool is_tmx_container(std::string_view local);
// XLIFF: elements that are containers whatever they hold.
bool is_xliff_structural(std::string_view local);
// XLIFF: single codes, their content not read, when in XLIFF's namespace or none.
bool is_xliff_atomic(std::string_view local);
// A namespace other than none and XLIFF's: its elements are containers
// exactly when they hold content.
bool is_foreign_namespace(std::string_view ns);

// What an inline code holds: its text, with the text of the elements inside
// it (a `sub`) and the text after each node inside it, in document order; a
// comment's or processing instruction's own text is no content. `nodes` is
// a unit's node list, whose entries have `element`, `text`, `tail` and
// `children` (indices into `nodes`).
template <class Nodes, class Node>
std::string code_content(const Nodes& nodes, const Node& code) {
  std::string out = code.text;
  // (node, next child to visit): an explicit stack, however deep the markup.
  std::vector<std::pair<const Node*, std::size_t>> stack{{&code, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node->children.size()) {
      const Node* done = node;
      stack.pop_back();
      if (!stack.empty()) out += done->tail;
      continue;
    }
    const Node& child = nodes[node->children[next++]];
    if (child.element) {
      out += child.text;
      stack.emplace_back(&child, 0);
    } else {
      out += child.tail;
    }
  }
  return out;
}

// The `sub` elements inside a code's content (a link's title, which a
// translator's tool offers for translation) are kept in the code's attribute
// data, on a line of their own after any namespace declarations:
//
//   tesra:sub-elements LENGTH START,END[,NAME,VALUE]... ...
//
// LENGTH is the length of the content in code points; each START,END names
// the code points one `sub` holds, in order, followed by its attributes.
// Names and values are percent-encoded (their bytes outside printable ASCII,
// and "%", ",", "=" and the space), so the line holds no "=" and a reader of
// the namespace declarations passes over it.
struct SubElement {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};
std::int64_t content_code_points(std::string_view text);
// `attribute_data` with the line recording `subs` in a content of `length`
// code points.
std::string with_sub_elements(std::string attribute_data, std::int64_t length, const std::vector<SubElement>& subs);

// A code's content cut at its `sub` elements: runs of text, and for each
// `sub` its attributes and its text (pieces alternate, the first and last a
// run). False when the code records no `sub`, or records them for a content
// of another length: it is written as the text it is.
struct ContentPiece {
  std::string_view text;
  std::vector<std::pair<std::string, std::string>> attributes;
};
bool content_pieces(std::string_view text, std::string_view attribute_data, std::vector<ContentPiece>& pieces);
// Whether the attribute data records `sub` elements at all.
bool records_sub_elements(std::string_view attribute_data);

// `attribute_data` of a code whose content may hold `sub` elements: the
// line recording those among its children is added. `local(node)` gives a
// node's local name, `attributes(node)` its attributes (name, value); a
// prefixed one is not a sub's own.
template <class Nodes, class Node, class Local, class Attributes>
std::string code_attribute_data(const Nodes& nodes, const Node& code, std::string attribute_data, Local local,
                                Attributes attributes) {
  std::vector<SubElement> subs;
  std::int64_t at = content_code_points(code.text);
  for (const auto index : code.children) {
    const Node& child = nodes[index];
    if (child.element) {
      const std::int64_t length = content_code_points(code_content(nodes, child));
      if (local(child) == "sub") {
        SubElement& sub = subs.emplace_back(SubElement{at, at + length, {}});
        for (const auto& [name, value] : attributes(child)) {
          const std::string_view key = name;
          if (key.find(':') == std::string_view::npos && !key.starts_with('{')) sub.attributes.emplace_back(name, value);
        }
      }
      at += length;
    }
    at += content_code_points(child.tail);
  }
  if (subs.empty() || at == 0) return attribute_data;
  return with_sub_elements(std::move(attribute_data), at, subs);
}

// The codes of one segment, counted as its events come:
//
//   start_segment();
//   for each element inside it: open(...) ... close();  (empty ones too)
//   for each text, comment or processing instruction inside it: content();
//   end_segment();
//
// An element is a code when the segment or a container holds it; what a
// single code holds is no code. A container counts two codes (its closing
// code when it opens, as it is certain to come); an XLIFF element whose kind
// depends on its content counts its second code at its first content.
class InlineCodeCount {
 public:
  enum class Format : std::uint8_t { Tmx, Xliff };

  void start_segment(Format format) {
    format_ = format;
    count_ = 0;
    frames_.clear();
    active_ = true;
  }
  void end_segment() {
    active_ = false;
    frames_.clear();
  }
  // Whether a segment is open.
  bool active() const noexcept { return active_; }
  // An element opens inside the segment. `foreign` answers whether its
  // namespace is a foreign one; it is asked only where that decides (a
  // non-empty XLIFF element named as a single code). False once the
  // segment holds more than kMaxInlineCodes codes.
  template <class Foreign>
  bool open(std::string_view local, bool empty, Foreign foreign) {
    if (!content()) return false;
    if (!frames_.empty() && frames_.back() != Frame::Container) {
      frames_.push_back(Frame::Inert);
      return true;
    }
    Frame frame;
    if (format_ == Format::Tmx) {
      frame = is_tmx_container(local) ? Frame::Container : Frame::Atomic;
    } else if (is_xliff_structural(local)) {
      frame = Frame::Container;
    } else {
      frame = !empty && is_xliff_atomic(local) && !foreign() ? Frame::Atomic : Frame::Pending;
    }
    count_ += frame == Frame::Container ? 2 : 1;
    frames_.push_back(frame);
    return count_ <= kMaxInlineCodes;
  }
  // The innermost open element ends (an empty one right after it opens).
  void close() {
    if (!frames_.empty()) frames_.pop_back();
  }
  // Content in the innermost open element: an element that becomes a
  // container by holding content counts its closing code. False once the
  // segment holds more than kMaxInlineCodes codes.
  bool content() {
    if (frames_.empty() || frames_.back() != Frame::Pending) return true;
    frames_.back() = Frame::Container;
    return ++count_ <= kMaxInlineCodes;
  }

 private:
  // Container: its content is the segment's. Pending: an XLIFF element whose
  // kind its content decides. Atomic: a single code. Inert: inside one.
  enum class Frame : std::uint8_t { Container, Pending, Atomic, Inert };

  Format format_ = Format::Tmx;
  bool active_ = false;
  std::size_t count_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace tesra::interchange
