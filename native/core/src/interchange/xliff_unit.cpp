// Rich XLIFF units read in the engine: a unit's XML fragment becomes the same
// unit record the host element reader builds from it (segment text, inline
// codes with their pairs and semantic kinds, notes, PO contexts, status), so
// the host parses no XML per unit.
//
// The fragment is small and already checked by the record reader, so it is
// read into a little tree first, with the namespace declarations in force;
// the rules below then walk it as the host reader walks its elements. Where
// the host could give a different answer (plural forms read across units,
// nesting or sizes its parser refuses, bytes it would reject), the unit is
// declined (nullopt) and the host reads it itself.
#include "tesra/xliff_unit.hpp"
#include "inline_codes.hpp"
#include "xliff_unit_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tesra/codecs.hpp"
#include "tesra/po.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::interchange {

namespace {

using xml::Event;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kNamespaceDataPrefix = "tesra:xml-namespaces\n";
constexpr std::size_t kMaxFragmentBytes = UnitEventBuilder::kMaxFragmentBytes;

using Decline = UnitDecline;

// The host strips Unicode white space; XML text holds none of the control
// characters where that set and the PO one differ.
std::string stripped(std::string_view text) { return std::string(po::po_trim(text)); }

// ------------------------------------------------------------------ tree

struct Node {
  bool element = false;  // else a comment or processing instruction
  std::string name;      // as written, prefix included
  std::string local;
  std::string ns;        // the element's namespace, "" for none
  bool prefixed_attributes = false;  // an attribute in a namespace other than xml's
  TextPairs attributes;  // as written, namespace declarations left out
  TextPairs declarations;  // prefix ("" for the default) -> namespace
  std::string text;      // before the first child node
  std::string tail;      // after the node, up to its next sibling
  std::vector<std::uint32_t> children;
  std::uint32_t parent = 0;

  // Made empty for another use; its texts and lists keep their room.
  void reset(bool is_element) {
    element = is_element;
    name.clear();
    local.clear();
    ns.clear();
    prefixed_attributes = false;
    attributes.clear();
    declarations.clear();
    text.clear();
    tail.clear();
    children.clear();
    parent = 0;
  }
  const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // The attribute's value when present and not empty, else "".
  std::string_view value(std::string_view key) const {
    const std::string* v = get(key);
    return v ? std::string_view(*v) : std::string_view();
  }
};

// The nodes of one unit; nodes[0] is the wrapper that holds the namespace
// declarations in force around the unit. Nodes past `used` are spare ones
// of earlier units, kept for their room.
struct Tree {
  std::vector<Node> nodes;
  std::size_t used = 0;

  std::uint32_t add(bool element) {
    if (used == nodes.size()) nodes.emplace_back();
    nodes[used].reset(element);
    return static_cast<std::uint32_t>(used++);
  }

  // The namespace a prefix names at `index`, innermost declaration first;
  // null when no declaration names it.
  const std::string* resolve(std::uint32_t index, std::string_view prefix) const {
    static const std::string kNone;
    for (;;) {
      const Node& node = nodes[index];
      for (const auto& [p, uri] : node.declarations) {
        if (p == prefix) return &uri;
      }
      if (index == 0) break;
      index = node.parent;
    }
    return prefix.empty() ? &kNone : nullptr;
  }
};

// An attribute value as the host parser gives it: literal white space
// becomes a space, references are replaced.
void attribute_value(std::string_view raw, std::string& out) {
  std::string normalised;
  const bool spaces = raw.find_first_of("\t\n\r") != std::string_view::npos;
  if (spaces) {
    normalised.assign(raw);
    for (char& c : normalised) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    raw = normalised;
  }
  try {
    xml::unescape_value(raw, out);
  } catch (const xml::XmlSyntaxError&) {
    throw Decline{};  // the host parser reports it
  }
  if (!is_xml_text(out)) throw Decline{};
}

std::string_view prefix_of(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The declarations among raw attributes (a name and its value as written),
// as a node holds them.
void add_declaration(TextPairs& declarations, std::string_view key, std::string_view raw_value) {
  if (!is_xml_text(key)) throw Decline{};
  auto& [prefix, uri] = declarations.emplace_back();
  if (key != "xmlns") prefix.assign(key.substr(6));
  attribute_value(raw_value, uri);
}

bool is_declaration(std::string_view key) { return key == "xmlns" || key.starts_with("xmlns:"); }

void fill_element(const xml::PullParser& parser, Node& node) {
  node.name.assign(parser.name());
  if (!is_xml_text(node.name)) throw Decline{};
  const std::size_t colon = node.name.find(':');
  node.local.assign(colon == std::string::npos ? std::string_view(node.name)
                                               : std::string_view(node.name).substr(colon + 1));
  for (auto it = parser.attributes(); auto a = it.next();) {
    const std::string_view key = a->name;
    if (!is_xml_text(key)) throw Decline{};
    if (is_declaration(key)) {
      add_declaration(node.declarations, key, a->raw_value);
      continue;
    }
    const std::string_view prefix = prefix_of(key);
    if (!prefix.empty() && prefix != "xml") node.prefixed_attributes = true;
    auto& [name, value] = node.attributes.emplace_back();
    name.assign(key);
    attribute_value(a->raw_value, value);
  }
}

// Builds the tree of a unit from the events of its XML: the wrapper (the
// first element fed, or one made of the declarations given to reset), then
// the unit element and what it holds. Throws Decline for what the host's
// parser would read otherwise or refuse.
class TreeBuilder {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(&tree) {}

  // Builds the next units into `tree`.
  void rebind(Tree& tree) { tree_ = &tree; }

  // `wrapper`: the raw namespace declarations around the unit (attribute
  // names and values as written), when the events hold no wrapper.
  void reset(const std::vector<std::pair<std::string, std::string>>* wrapper) {
    tree_->used = 0;
    open_.clear();
    if (wrapper == nullptr) return;
    const std::uint32_t index = tree_->add(true);
    TextPairs& declarations = tree_->nodes[index].declarations;
    for (const auto& [key, raw] : *wrapper) add_declaration(declarations, key, raw);
    open_.push_back(index);
  }

  bool has_wrapper() const { return tree_->used > 0; }

  void feed(Event event, const xml::PullParser& parser) {
    switch (event) {
      case Event::StartTag:
      case Event::EmptyTag: {
        if (tree_->used == 0 && event == Event::EmptyTag) throw Decline{};
        const std::uint32_t index = add_child(true);
        Node& node = tree_->nodes[index];
        fill_element(parser, node);
        const std::string_view prefix = prefix_of(node.name);
        if (prefix == "xml" || prefix == "xmlns") throw Decline{};
        const std::string* ns = tree_->resolve(index, prefix);
        if (ns == nullptr) throw Decline{};
        node.ns.assign(*ns);
        if (event == Event::StartTag) {
          open_.push_back(index);
          if (open_.size() > kMaxUnitDepth) throw Decline{};
        }
        return;
      }
      case Event::EndTag:
        if (!open_.empty()) open_.pop_back();
        return;
      case Event::Text:
        append_text(parser.content());
        return;
      case Event::CData:
        // An empty section could leave the host an empty text where this
        // tree has none.
        if (parser.content().empty()) throw Decline{};
        if (!is_xml_text(parser.content())) throw Decline{};
        append_text(parser.content());
        return;
      case Event::Reference:
        scratch_.clear();
        if (!append_xml_reference(scratch_, parser.name())) throw Decline{};
        append_text(scratch_);
        return;
      case Event::Comment:
      case Event::ProcessingInstruction:
        // A malformed one is for the host parser to reject.
        if (event == Event::Comment ? !is_well_formed_comment(parser.content())
                                    : !is_well_formed_pi(parser.name(), parser.content())) {
          throw Decline{};
        }
        if (open_.size() >= 2) add_child(false);
        return;
      default:
        return;
    }
  }

 private:
  void append_text(std::string_view text) {
    if (open_.size() < 2) return;  // the wrapper's own text counts for nothing
    Node& parent = tree_->nodes[open_.back()];
    if (parent.children.empty()) parent.text.append(text);
    else tree_->nodes[parent.children.back()].tail.append(text);
  }

  std::uint32_t add_child(bool element) {
    const std::uint32_t index = tree_->add(element);
    if (!open_.empty()) {
      tree_->nodes[index].parent = open_.back();
      tree_->nodes[open_.back()].children.push_back(index);
    }
    return index;
  }

  Tree* tree_;
  std::vector<std::uint32_t> open_;  // elements open, the wrapper first
  std::string scratch_;              // a resolved reference
};

void read_tree(std::string_view fragment, Tree& tree) {
  if (fragment.size() > kMaxFragmentBytes) throw Decline{};
  TreeBuilder builder(tree);
  builder.reset(nullptr);
  for_each_event(fragment, [&](Event event, const xml::PullParser& parser) { builder.feed(event, parser); });
  if (!builder.has_wrapper()) throw Decline{};
}

// The first child element of `node` with the local name `name`.
const Node* find_child(const Tree& tree, const Node& node, std::string_view name) {
  for (const std::uint32_t index : node.children) {
    const Node& child = tree.nodes[index];
    if (child.element && child.local == name) return &child;
  }
  return nullptr;
}

// ------------------------------------------------------------------ segments

struct Segment {
  std::string text;
  TagMap tag_map;
  std::vector<PartRecord> parts;
};

TagTypeIndex tag_type(std::string_view name) {
  const std::optional<TagTypeIndex> type = map_tag_type_name(name);
  if (!type) throw Decline{};
  return *type;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SegmentReader {
 public:
  explicit SegmentReader(const Tree& tree) : tree_(tree) {}

  // The segment's text, tag map and parts; an element without child nodes
  // is its text alone.
  Segment read(const Node* element) {
    Segment out;
    if (element == nullptr) return out;
    if (element->children.empty()) {
      out.text = element->text;
      return out;
    }
    pair_ids_.clear();
    text_length_ = 0;
    order_ = 0;
    append_content(*element, out, false);
    unpair_lone_codes(out.tag_map);
    return out;
  }

 private:
  void append_text(const std::string& text, Segment& out) {
    if (text.empty()) return;
    out.text += text;
    out.parts.emplace_back(TextPartRecord{text});
    text_length_ += utf8_code_points(text);
  }

  void append_content(const Node& element, Segment& out, bool include_element_code) {
    std::optional<std::string> pair_id;
    if (include_element_code) {
      pair_id = lookup_pair(std::string(1, '\0') + std::to_string(pair_ids_.size()));
      add_code(out, element, semantic_type(element, true), pair_id, true);
    }
    append_text(element.text, out);
    for (const std::uint32_t index : element.children) {
      const Node& child = tree_.nodes[index];
      if (!child.element) {
        // a comment or processing instruction: only its tail counts
      } else if (is_container(child)) {
        // A segment marker is structure, not a code: its content is text.
        append_content(child, out, !is_segment_marker(child));
      } else {
        add_code(out, child, inline_type(child), atom_pair_id(child), false);
      }
      append_text(child.tail, out);
    }
    if (include_element_code) add_code(out, element, semantic_type(element, false), pair_id, true);
  }

  // A start code (`sc`) or an end code (`ec`) whose partner is in another
  // segment, or in none, is a lone code here: no pair of this segment.
  static void unpair_lone_codes(TagMap& tag_map) {
    const auto side = [](const TagRecord& tag) {
      if (!tag.pair_id || !tag.original_name) return 0;
      const std::string_view name = *tag.original_name;
      const std::string_view local = name.substr(name.rfind(':') + 1);
      return local == "sc" ? 1 : local == "ec" ? 2 : 0;
    };
    std::unordered_map<std::string, int> sides;
    for (const auto& entry : tag_map) {
      if (const int s = side(entry.second)) sides[*entry.second.pair_id] |= s;
    }
    for (auto& entry : tag_map) {
      if (side(entry.second) && sides[*entry.second.pair_id] != 3) entry.second.pair_id.reset();
    }
  }

  // A `mrk` that marks a segment of a segmented text.
  static bool is_segment_marker(const Node& element) {
    return element.local == "mrk" && element.value("mtype") == "seg";
  }

  static bool is_container(const Node& element) {
    if (is_xliff_structural(element.local)) return true;
    const bool has_content = !element.text.empty() || !element.children.empty();
    if (is_foreign_namespace(element.ns)) return has_content;
    return has_content && !is_xliff_atomic(element.local);
  }

  static TagTypeIndex inline_type(const Node& element) {
    static const TagTypeIndex open = tag_type("custom.open");
    static const TagTypeIndex close = tag_type("custom.close");
    static const TagTypeIndex standalone = tag_type("custom.standalone");
    const std::string_view local = element.local;
    if (is_one_of(local, {"bpt", "bx", "sc"})) return open;
    if (is_one_of(local, {"ept", "ex", "ec"})) return close;
    if (local == "it") {
      // An isolated code opens or closes what its `pos` says: XLIFF writes
      // "open" and "close", TMX "begin" and "end".
      const std::string pos = ascii_lowered(element.value("pos"));
      if (pos == "open" || pos == "begin") return open;
      if (pos == "close" || pos == "end") return close;
    }
    return standalone;
  }

  // The kind a container's `ctype` (else `type`) names: bold, italic,
  // emphasis and strong have their own, anything else is custom.
  static TagTypeIndex semantic_type(const Node& element, bool is_open) {
    std::string_view value = element.value("ctype");
    if (value.empty()) value = element.value("type");
    const std::string lower = ascii_lowered(value);
    static const TagTypeIndex types[5][2] = {
        {tag_type("custom.open"), tag_type("custom.close")}, {tag_type("b.open"), tag_type("b.close")},
        {tag_type("i.open"), tag_type("i.close")},           {tag_type("em.open"), tag_type("em.close")},
        {tag_type("strong.open"), tag_type("strong.close")},
    };
    int kind = 0;
    if (is_one_of(lower, {"b", "bold", "fmt:bold", "x-bold"})) kind = 1;
    else if (is_one_of(lower, {"i", "italic", "fmt:italic", "x-italic"})) kind = 2;
    else if (is_one_of(lower, {"em", "emphasis", "fmt:emphasis"})) kind = 3;
    else if (is_one_of(lower, {"strong", "fmt:strong"})) kind = 4;
    return types[kind][is_open ? 0 : 1];
  }

  std::string lookup_pair(const std::string& key) {
    const auto [it, inserted] = pair_ids_.try_emplace(key, "p" + std::to_string(pair_ids_.size()));
    return it->second;
  }

  // Single codes that name the same `rid`, `id` or `xid` belong together (a
  // `bpt` and its `ept`), and so does an end code with the start code its
  // `startRef` names; `ctype` is only a formatting kind and pairs nothing,
  // and an `it` belongs to no pair.
  std::optional<std::string> atom_pair_id(const Node& element) {
    if (element.local == "it") return std::nullopt;  // an isolated code: its partner is in no segment of this one
    for (std::string_view name : {"rid", "id", "xid", "startRef"}) {
      const std::string_view value = element.value(name);
      if (!value.empty()) return lookup_pair(std::string(value));
    }
    return std::nullopt;
  }

  // The namespace declarations the code's own name and attributes need, in
  // the order of the element's in-scope namespace map (innermost first).
  std::string namespace_data(const Node& element) const {
    const std::string_view prefix = prefix_of(element.name);
    if (prefix.empty() && !element.prefixed_attributes) return {};
    TextPairs in_scope;  // prefix -> namespace, the default left out
    for (std::uint32_t index = static_cast<std::uint32_t>(&element - tree_.nodes.data());;) {
      const Node& node = tree_.nodes[index];
      for (const auto& declaration : node.declarations) {
        const std::string& declared = declaration.first;
        if (declared.empty()) continue;
        const bool known =
            std::any_of(in_scope.begin(), in_scope.end(), [&](const auto& e) { return e.first == declared; });
        if (!known) in_scope.push_back(declaration);
      }
      if (index == 0) break;
      index = node.parent;
    }
    std::vector<std::string> needed;
    if (!prefix.empty()) needed.emplace_back(prefix);
    for (const auto& [name, value] : element.attributes) {
      const std::string_view attribute_prefix = prefix_of(name);
      if (attribute_prefix.empty() || attribute_prefix == "xml") continue;
      std::string uri;
      for (const auto& [p, u] : in_scope) {
        if (p == attribute_prefix) {
          uri = u;
          break;
        }
      }
      for (const auto& [p, u] : in_scope) {
        if (u == uri) {
          needed.push_back(p);
          break;
        }
      }
    }
    std::string out;
    for (const auto& [p, uri] : in_scope) {
      if (std::find(needed.begin(), needed.end(), p) == needed.end()) continue;
      out += out.empty() ? kNamespaceDataPrefix : std::string_view("\n");
      out += p;
      out += '=';
      out += uri;
    }
    return out;
  }

  void add_code(Segment& out, const Node& element, TagTypeIndex type, std::optional<std::string> pair_id,
                bool container) {
    TagRecord tag;
    tag.id = "c" + std::to_string(order_);
    tag.type = type;
    tag.attributes = element.attributes;
    tag.attribute_data = namespace_data(element);
    tag.position = text_length_;
    tag.order = order_;
    tag.pair_id = std::move(pair_id);
    tag.original_name = element.name;
    // A container's content is segment text, already in the parts.
    if (!container) {
      std::string content = code_content(tree_.nodes, element);
      if (!content.empty()) tag.original_text = std::move(content);
      if (!element.children.empty()) {
        tag.attribute_data = code_attribute_data(
            tree_.nodes, element, std::move(tag.attribute_data),
            [](const Node& node) { return std::string_view(node.local); },
            [](const Node& node) -> const TextPairs& { return node.attributes; });
      }
    }
    out.parts.emplace_back(CodePartRecord{tag.id});
    std::string key = tag.id;
    out.tag_map.emplace_back(std::move(key), std::move(tag));
    ++order_;
  }

  const Tree& tree_;
  std::unordered_map<std::string, std::string> pair_ids_;
  std::int64_t text_length_ = 0;
  std::int64_t order_ = 0;
};

// ------------------------------------------------------------------ unit

StatusCode status_code(std::string_view name) { return parse_status_name(name).value_or(kStatusUnknown); }

// A source location as other tools keep it (kLocationGroup), appended to
// `out` as a catalogue writes it ("file:line", a comma between two).
void append_location(const Tree& tree, const Node& group, std::string& out) {
  std::string_view file, line;
  for (const std::uint32_t index : group.children) {
    const Node& context = tree.nodes[index];
    if (!context.element || context.local != "context") continue;
    const std::string_view type = context.value("context-type");
    if (type == kLocationFile) file = context.text;
    else if (type == kLocationLine) line = context.text;
  }
  if (file.empty()) return;
  if (!out.empty()) out += ", ";
  out.append(file);
  if (!line.empty()) out.append(":").append(line);
}

// The extensions the host reads from a unit or segment element: its file,
// its id, a space other than "preserve", its restype and the PO data of
// the contexts inside it.
TextPairs element_extensions(const Tree& tree, const Node& element, const InterchangeUnit& unit,
                             std::string_view unit_id) {
  TextPairs out;
  const std::string* resource = find_extension(unit.extensions, "resource");
  const std::string* index = find_extension(unit.extensions, "resource_index");
  out.emplace_back("resource", resource ? *resource : "");
  out.emplace_back("resource_index", index ? *index : "0");
  out.emplace_back("unit_id", std::string(unit_id));
  if (const std::string* data_type = find_extension(unit.extensions, "data_type"); data_type && !data_type->empty()) {
    out.emplace_back("data_type", *data_type);
  }
  if (const std::string* space = element.get("xml:space"); space && !space->empty() && *space != "preserve") {
    out.emplace_back("space", *space);
  }
  // Attributes that decide what a translator does with the unit, carried to
  // be written back.
  for (const auto& [attribute, key] : kXliffUnitAttributes) {
    if (const std::string_view value = element.value(attribute); !value.empty()) {
      out.emplace_back(std::string(key), std::string(value));
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kContextKeys[] = {
      {"x-po-msgid", "po_msgid"},          {"x-po-msgctxt", "po_msgctxt"},
      {"x-po-msgid-plural", "po_msgid_plural"}, {"x-po-plural-index", "gettext_index"},
      {"x-po-entry-index", "po_entry_index"}, {"x-po-flags", "flags"},
      {"x-po-references", "references"},   {"x-po-previous", "po_previous"},
  };
  std::vector<std::string_view> previous;
  std::string locations;  // of the location groups other tools write
  // Every context below the element, in document order.
  std::vector<std::uint32_t> pending(element.children.rbegin(), element.children.rend());
  while (!pending.empty()) {
    const Node& node = tree.nodes[pending.back()];
    pending.pop_back();
    pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
    if (node.element && node.local == "context-group" && node.value("name") == kLocationGroup) {
      append_location(tree, node, locations);
      continue;
    }
    if (!node.element || node.local != "context" || node.text.empty()) continue;
    const std::string_view type = node.value("context-type");
    for (const auto& [context_type, key] : kContextKeys) {
      if (type != context_type) continue;
      if (key == "po_previous") previous.push_back(node.text);
      else set_extension(out, key, node.text);
      break;
    }
  }
  if (!previous.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < previous.size(); ++i) {
      if (i) joined += '\n';
      joined += previous[i];
    }
    set_extension(out, "po_previous", joined);
  }
  if (!locations.empty() && !find_extension(out, "references")) out.emplace_back("references", std::move(locations));
  return out;
}

std::vector<CommentRecord> element_comments(const Tree& tree, const Node& element) {
  std::vector<CommentRecord> out;
  for (const std::uint32_t index : element.children) {
    const Node& note = tree.nodes[index];
    if (!note.element || note.local != "note") continue;
    CommentRecord comment;
    comment.context = stripped(note.text);
    comment.extensions.emplace_back("po_comment_kind", note.value("from") == "po-translator" ? "translator" : "extracted");
    if (note.value("annotates") == kAnnotatesTarget) mark_target_note(comment);
    out.push_back(std::move(comment));
  }
  return out;
}

UnitRecord read_unit(const Tree& tree, const InterchangeUnit& unit, const XliffUnitContext& context) {
  const bool v1 = context.version.starts_with("1");
  const Node& wrapper = tree.nodes[0];
  // A 1.x member of a plural group comes inside a copy of its group.
  const Node* element = find_child(tree, wrapper, v1 ? "trans-unit" : "segment");
  if (element == nullptr) throw Decline{};
  const std::string_view raw_id = element->value("id");
  // Numbered forms of a gettext plural complete each other across units.
  if (v1 && raw_id.ends_with("]")) throw Decline{};
  const Node* source_element = find_child(tree, *element, "source");
  const Node* target_element = find_child(tree, *element, "target");
  StatusCode status;
  SegmentReader segments(tree);
  Segment source = segments.read(source_element);
  Segment target = segments.read(target_element);
  if (v1) {
    status = target_element ? status_code(xliff12_target_status(target_element->value("state"),
                                                                element->value("approved"), !target.text.empty()))
                            : status_code("new");
  } else {
    const std::string* state = element->get("state");
    status = status_code(xliff2_segment_status(state ? std::optional<std::string_view>(*state) : std::nullopt,
                                               target_element && !target.text.empty()));
  }
  UnitRecord record;
  if (!source.tag_map.empty() || !target.tag_map.empty()) {
    TagsRecord tags;
    tags.source_tag_map = std::move(source.tag_map);
    tags.target_tag_map = target.tag_map;
    tags.source_parts = std::move(source.parts);
    tags.target_parts = target.parts;
    record.tags = std::move(tags);
  }
  const std::optional<std::string>& target_locale =
      unit.targets.empty() ? context.target_locale : std::optional<std::string>(unit.targets.front().first);
  if (target_element != nullptr) {
    if (target_locale) {
      TargetRecord entry;
      entry.text = std::move(target.text);
      entry.status = status;
      if (!target.tag_map.empty() || !target.parts.empty()) {
        entry.tags = TargetTagsRecord{std::move(target.tag_map), std::move(target.parts)};
      }
      record.targets.emplace_back(*target_locale, std::move(entry));
    } else {
      record.target = std::move(target.text);
    }
  }
  record.source = std::move(source.text);
  record.comments = element_comments(tree, *element);
  // A note on the translation is the target's own (a unit in several files,
  // one a language, keeps each language's notes on its target).
  if (v1 && !record.targets.empty() && std::ranges::any_of(record.comments, is_target_note)) {
    std::vector<CommentRecord> own;
    std::vector<CommentRecord>& translation = record.targets.front().second.comments;
    for (CommentRecord& comment : record.comments) {
      (is_target_note(comment) ? translation : own).push_back(std::move(comment));
    }
    record.comments = std::move(own);
  }
  if (v1) {
    record.extensions = element_extensions(tree, *element, unit, raw_id);
    // A translation's approval is its status, written from it again.
    if (target_element != nullptr) {
      std::erase_if(record.extensions, [](const auto& e) { return e.first == "xliff_approved"; });
    }
    // A fuzzy entry is a draft, its translation too (which a writer of the
    // catalogue asks for its status), unless its marks say it is done.
    if (has_fuzzy_flag(record.extensions)) {
      status = status_code(settle_fuzzy_flag(status_name(status).value_or("unknown"), record.extensions));
      for (auto& entry : record.targets) entry.second.status = status;
    }
    record.status = status;
    return record;
  }
  record.status = status;
  record.extensions = element_extensions(tree, *element, unit, "");
  if (!raw_id.empty()) set_extension(record.extensions, "segment_id", raw_id);
  set_extension(record.extensions, "xliff_version", context.version);
  // The unit's notes follow the segment's; the record's own extensions win.
  for (const auto& [key, value] : unit.extensions) set_extension(record.extensions, key, value);
  if (unit.unit_notes) {
    for (const std::string& note : *unit.unit_notes) record.comments.emplace_back().context = note;
  }
  return record;
}

}  // namespace

bool has_fuzzy_flag(const ExtensionMap& extensions) {
  const std::string* flags = find_extension(extensions, "flags");
  if (!flags) return false;
  std::string_view rest = *flags;
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (po::po_trim(rest.substr(0, comma)) == "fuzzy") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool is_plain_xliff_record(const InterchangeUnit& u) {
  if (u.complex || (!u.unit_id.empty() && u.unit_id.back() == ']')) return false;
  return !u.unit_notes || u.unit_notes->empty();
}

UnitRecord plain_xliff_unit(InterchangeUnit&& u, bool xliff1) {
  UnitRecord r;
  const bool draft = xliff1 && has_fuzzy_flag(u.extensions);
  r.source = std::move(u.source);
  r.target = std::move(u.target);
  r.status = draft ? *parse_status_name("draft") : parse_status_name(u.status).value_or(kStatusUnknown);
  r.targets.reserve(u.targets.size());
  for (auto& entry : u.targets) {
    const std::string& locale = entry.first;
    auto same = std::find_if(r.targets.begin(), r.targets.end(), [&](const auto& t) { return t.first == locale; });
    TargetRecord& target =
        same != r.targets.end() ? same->second : r.targets.emplace_back(std::move(entry.first), TargetRecord()).second;
    target.text = std::move(entry.second);
    target.status = r.status;
  }
  r.extensions = std::move(u.extensions);
  r.comments.reserve(u.notes.size());
  for (std::size_t i = 0; i < u.notes.size(); ++i) {
    CommentRecord& comment = r.comments.emplace_back();
    comment.context = std::move(u.notes[i]);
    const bool translator = i < u.note_from_translator.size() && u.note_from_translator[i];
    comment.extensions.emplace_back("po_comment_kind", translator ? "translator" : "extracted");
  }
  return r;
}

void collapse_single_target(UnitRecord& unit, std::string_view locale) {
  if (unit.targets.empty()) return;
  auto found = std::find_if(unit.targets.begin(), unit.targets.end(),
                            [&](const auto& entry) { return entry.first == locale; });
  if (found == unit.targets.end()) {
    unit.targets.clear();
    return;
  }
  TargetRecord target = std::move(found->second);
  unit.targets.clear();
  unit.target = std::move(target.text);
  unit.status = target.status;
  if (target.plural) unit.plural = std::move(target.plural);
  unit.meta = std::move(target.meta);
  // The unit's own notes stay, its translation's follow them.
  for (CommentRecord& comment : target.comments) unit.comments.push_back(std::move(comment));
  for (const auto& [key, value] : target.extensions) set_extension(unit.extensions, key, value);
  if (unit.tags) {
    if (target.tags) {
      unit.tags->target_tag_map = std::move(target.tags->tag_map);
      unit.tags->target_parts = std::move(target.tags->parts);
    } else {
      unit.tags->target_tag_map.clear();
      unit.tags->target_parts.clear();
    }
  } else if (target.tags && std::any_of(target.tags->parts.begin(), target.tags->parts.end(), [](const auto& part) {
               return std::holds_alternative<CodePartRecord>(part);
             })) {
    // A source without codes does not make the target's codes (a placeholder
    // only the translation holds) any less its own. A target of text alone
    // (read inside segment markers, or its codes rendered as text) gets no
    // tags record: its parts would only outlive a changed translation.
    unit.tags.emplace();
    unit.tags->target_tag_map = std::move(target.tags->tag_map);
    unit.tags->target_parts = std::move(target.tags->parts);
  }
}

XliffUnitContext xliff_unit_context(const InterchangeHeader& header) {
  return XliffUnitContext{header.version, header.target_locale};
}

std::optional<UnitRecord> xliff_unit_record(const InterchangeUnit& unit, const XliffUnitContext& context) {
  if (!unit.complex || !unit.xml_fragment) return std::nullopt;
  return unless_declined([&] {
    Tree tree;
    read_tree(*unit.xml_fragment, tree);
    return read_unit(tree, unit, context);
  });
}

std::optional<InlineContent> read_xliff_inline(std::string_view wrapped) {
  // A character XML does not allow, raw (a reference to one is declined as it is read).
  if (wrapped.size() > kMaxFragmentBytes || !is_xml_text(wrapped)) return std::nullopt;
  try {
    Tree tree;
    TreeBuilder builder(tree);
    // A wrapper of no declarations around the element: its text is the content's.
    static const std::vector<std::pair<std::string, std::string>> kNoDeclarations;
    builder.reset(&kNoDeclarations);
    std::size_t depth = 0;
    bool closed = false;  // the element ended: anything but white space after it is no document
    for_each_event(wrapped, [&](Event event, const xml::PullParser& parser) {
      if (event == Event::StartTag || event == Event::EmptyTag) {
        if (closed) throw Decline{};
        if (event == Event::StartTag) ++depth;
        else if (depth == 0) closed = true;
      } else if (event == Event::EndTag) {
        if (depth == 0) throw Decline{};
        if (--depth == 0) closed = true;
      } else if (depth == 0 && event != Event::Comment && event != Event::ProcessingInstruction &&
                 (event != Event::Text || parser.content().find_first_not_of(" \t\n") != std::string_view::npos)) {
        throw Decline{};
      }
      builder.feed(event, parser);
    });
    if (!closed || tree.used < 2) return std::nullopt;
    Segment segment = SegmentReader(tree).read(&tree.nodes[1]);
    return InlineContent{std::move(segment.text), std::move(segment.tag_map), std::move(segment.parts)};
  } catch (const Decline&) {
    return std::nullopt;
  }
}

struct DeferredXliffUnit : DeferredTree<Tree, XliffUnitContext> {};

struct XliffUnitBuilder::Impl {
  std::unique_ptr<Tree> tree = std::make_unique<Tree>();
  TreeBuilder builder{*tree};
  TreeHandover<DeferredXliffUnit, Tree, XliffUnitContext> handover;
};

XliffUnitBuilder::XliffUnitBuilder() : impl_(std::make_unique<Impl>()) {}
XliffUnitBuilder::~XliffUnitBuilder() = default;

void XliffUnitBuilder::start(const std::vector<std::pair<std::string, std::string>>& declarations) {
  restart([&] { impl_->builder.reset(&declarations); });
}

void XliffUnitBuilder::take(xml::Event event, const xml::PullParser& parser) { impl_->builder.feed(event, parser); }

std::optional<UnitRecord> XliffUnitBuilder::finish(const InterchangeUnit& unit, const XliffUnitContext& context) {
  return finish_with([&] { return read_unit(*impl_->tree, unit, context); });
}

std::shared_ptr<DeferredXliffUnit> XliffUnitBuilder::defer(const XliffUnitContext& context) {
  if (declined()) return nullptr;
  return impl_->handover.hand_over(impl_->tree, context, impl_->builder);
}

std::optional<UnitRecord> finish_deferred_xliff_unit(const InterchangeUnit& unit) {
  return read_deferred(unit.xliff_deferred.get(),
                       [&](const Tree& tree, const auto& context) { return read_unit(tree, unit, context); });
}

}  // namespace tesra::interchange
