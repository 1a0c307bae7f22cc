// Rich TMX units read in the engine: a unit's XML fragment becomes the same
// unit record the host element reader builds from it (segment text, inline
// codes, properties, notes, metadata), so the host parses no XML per unit.
//
// The fragment is small and already checked by the record reader, so it is
// read into a little tree first; the rules below then walk it as the host
// reader walks its elements. Anything where the host's Unicode-aware string
// rules or its parser's limits could give a different answer declines the
// unit (nullopt), and the host reads that unit itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_pull.hpp"
#include "inline_codes.hpp"
#include "tmx_unit_builder.hpp"

namespace tesra::interchange {

namespace {

using namespace std::string_view_literals;
using xml::Event;

constexpr std::string_view kXmlNamespacePrefix = "{http://www.w3.org/XML/1998/namespace}";
constexpr std::string_view kXmlLang = "{http://www.w3.org/XML/1998/namespace}lang";
constexpr std::size_t kMaxFragmentBytes = UnitEventBuilder::kMaxFragmentBytes;

using Decline = UnitDecline;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Lower-cased, or a decline when the host's Unicode lower-casing could
// differ from the ASCII one.
std::string lowered_or_decline(std::string_view text) {
  if (!is_ascii(text)) throw Decline{};
  return ascii_lowered(text);
}

// The host strips Unicode white space; ASCII white space is all XML text can
// hold below U+0080, so a stripped text that starts or ends outside ASCII
// is left to the host.
std::string_view stripped_or_decline(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t a = text.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const std::size_t b = text.find_last_not_of(kSpace);
  const std::string_view out = text.substr(a, b - a + 1);
  if (static_cast<unsigned char>(out.front()) >= 0x80 || static_cast<unsigned char>(out.back()) >= 0x80) {
    throw Decline{};
  }
  return out;
}

// ------------------------------------------------------------------ tree

struct Node {
  bool element = false;  // else a comment or processing instruction
  std::string name;
  // Host keys: "{namespace}local" for xml: names. Only the first
  // `attribute_count` pairs are this node's: nodes are reused from unit to
  // unit, and so are their strings. Units of a file tend to repeat their
  // shape, so a name or key left from the last unit is often the one to
  // set (see set_name and add_attribute).
  TextPairs attributes;
  std::size_t attribute_count = 0;
  std::string text;  // before the first child node
  std::string tail;  // after the node, up to its next sibling
  std::vector<std::uint32_t> children;

  void reset(bool is_element) {
    element = is_element;
    if (!is_element) name.clear();
    attribute_count = 0;
    text.clear();
    tail.clear();
    children.clear();
  }
  const std::string* get(std::string_view key) const {
    for (std::size_t i = 0; i < attribute_count; ++i) {
      if (attributes[i].first == key) return &attributes[i].second;
    }
    return nullptr;
  }
  // The attribute when present and not empty.
  const std::string* non_empty(std::string_view key) const {
    const std::string* value = get(key);
    return value && !value->empty() ? value : nullptr;
  }
  TextPairs attribute_list() const {
    return TextPairs(attributes.begin(), attributes.begin() + static_cast<std::ptrdiff_t>(attribute_count));
  }
  void set_name(std::string_view value) {
    if (name != value) name.assign(value);
  }
  // A new attribute pair: its key as given, its value empty.
  std::pair<std::string, std::string>& add_attribute(std::string_view prefix, std::string_view key) {
    if (attribute_count == attributes.size()) attributes.emplace_back();
    auto& pair = attributes[attribute_count++];
    std::string& host_key = pair.first;
    if (host_key.size() != prefix.size() + key.size() || !host_key.starts_with(prefix) ||
        !host_key.ends_with(key)) {
      host_key.assign(prefix);
      host_key.append(key);
    }
    pair.second.clear();
    return pair;
  }
};

// The nodes of one unit. The node list is kept from unit to unit so that
// reading a unit allocates little once a few have been read.
struct Tree {
  std::vector<Node> nodes;
  std::size_t used = 0;
  std::uint32_t unit = 0;  // the tu element

  std::uint32_t add(bool element) {
    if (used == nodes.size()) nodes.emplace_back();
    nodes[used].reset(element);
    return static_cast<std::uint32_t>(used++);
  }
};

void unescape_attribute(std::string_view raw, std::string& out) {
  try {
    xml::unescape_value(raw, out);
  } catch (const xml::XmlSyntaxError&) {
    throw Decline{};  // the host parser reports it
  }
  if (!is_xml_text(out)) throw Decline{};
}

// Builds the tree of a unit from its events: the tu element (the first
// element fed) and what it holds; anything after it is ignored.
class TreeBuilder {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(&tree) {}

  // Builds the next units into `tree`.
  void rebind(Tree& tree) { tree_ = &tree; }

  void reset() {
    tree_->used = 0;
    tree_->unit = 0;
    open_.clear();
    found_unit_ = false;
  }
  bool found_unit() const { return found_unit_; }

  // Throws Decline for what the host reads itself.
  void feed(Event event, const xml::PullParser& parser) {
    switch (event) {
      case Event::StartTag:
      case Event::EmptyTag: {
        if (found_unit_ && open_.empty()) return;  // nothing after the unit counts
        const std::string_view name = parser.name();
        if (name.find(':') != std::string_view::npos) throw Decline{};
        if (open_.empty() && name != "tu") throw Decline{};
        const std::uint32_t index = tree_->add(true);
        Node& node = tree_->nodes[index];
        node.set_name(name);
        for (auto it = parser.attributes(); auto a = it.next();) {
          // Plain names, and xml: names under the host's key; declarations
          // and any other prefix decline.
          const std::string_view key = a->name;
          const std::size_t colon = key.find(':');
          if (colon == std::string_view::npos ? key == "xmlns"sv : key.substr(0, colon) != "xml"sv) throw Decline{};
          std::string& value = colon == std::string_view::npos
                                   ? node.add_attribute({}, key).second
                                   : node.add_attribute(kXmlNamespacePrefix, key.substr(colon + 1)).second;
          unescape_attribute(a->raw_value, value);
        }
        if (open_.empty()) {
          found_unit_ = true;
          tree_->unit = index;
        } else {
          tree_->nodes[open_.back()].children.push_back(index);
        }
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
      case Event::CData:
        append_text(parser.content());
        return;
      case Event::Reference: {
        scratch_.clear();
        if (!append_xml_reference(scratch_, parser.name())) throw Decline{};
        append_text(scratch_);
        return;
      }
      case Event::Comment:
      case Event::ProcessingInstruction:
        // A malformed one is for the host parser to reject.
        if (event == Event::Comment ? !is_well_formed_comment(parser.content())
                                    : !is_well_formed_pi(parser.name(), parser.content())) {
          throw Decline{};
        }
        if (!open_.empty()) {
          const std::uint32_t index = tree_->add(false);  // may move the nodes
          tree_->nodes[open_.back()].children.push_back(index);
        }
        return;
      default:
        return;
    }
  }

 private:
  void append_text(std::string_view text) {
    if (open_.empty()) return;
    Node& parent = tree_->nodes[open_.back()];
    if (parent.children.empty()) parent.text.append(text);
    else tree_->nodes[parent.children.back()].tail.append(text);
  }

  Tree* tree_;
  std::vector<std::uint32_t> open_;  // elements open inside the unit
  bool found_unit_ = false;
  std::string scratch_;
};

void read_tree(std::string_view fragment, Tree& tree) {
  if (fragment.size() > kMaxFragmentBytes) throw Decline{};
  TreeBuilder builder(tree);
  builder.reset();
  bool in_wrapper = false;
  for_each_event(fragment, [&](Event event, const xml::PullParser& parser) {
    if (!in_wrapper) {
      // The reader's wrapper: its namespace declarations only.
      if (event == Event::EmptyTag) throw Decline{};
      if (event == Event::StartTag) in_wrapper = true;
      return;
    }
    builder.feed(event, parser);
  });
  if (!builder.found_unit()) throw Decline{};
}

// ------------------------------------------------------------------ segments

struct Segment {
  std::string text;
  TagMap tag_map;
  std::vector<PartRecord> parts;
  bool has_children = false;  // the host gives a part list and tag map only then
};

TagTypeIndex tag_type(std::string_view name) {
  static const TagTypeIndex open = *map_tag_type_name("custom.open");
  static const TagTypeIndex close = *map_tag_type_name("custom.close");
  static const TagTypeIndex standalone = *map_tag_type_name("custom.standalone");
  if (name == "open") return open;
  if (name == "close") return close;
  return standalone;
}

class SegmentReader {
 public:
  explicit SegmentReader(const Tree& tree) : tree_(tree) {}

  Segment read(const Node& seg) {
    Segment out;
    if (seg.children.empty()) {
      out.text = seg.text;
      return out;
    }
    out.has_children = true;
    pair_ids_.clear();
    text_length_ = 0;
    order_ = 0;
    append_content(seg, out);
    return out;
  }

 private:
  void append_text(const std::string& text, Segment& out) {
    if (text.empty()) return;
    out.text += text;
    out.parts.emplace_back(TextPartRecord{text});
    text_length_ += utf8_code_points(text);
  }

  void append_content(const Node& element, Segment& out) {
    append_text(element.text, out);
    for (const std::uint32_t index : element.children) {
      const Node& child = tree_.nodes[index];
      if (!child.element) {
        // a comment or processing instruction: only its tail counts
      } else if (is_tmx_container(child.name)) {
        const std::string pair_id = container_pair_id(child);
        add_code(out, child, tag_type("open"), pair_id, std::nullopt);
        append_content(child, out);
        add_code(out, child, tag_type("close"), pair_id, std::nullopt);
      } else {
        TagTypeIndex type = tag_type("standalone");
        if (child.name == "bpt"sv) type = tag_type("open");
        else if (child.name == "ept"sv) type = tag_type("close");
        else if (child.name == "it"sv) {
          const std::string* pos = child.get("pos");
          const std::string lower = pos ? ascii_lowered(*pos) : std::string();
          if (lower == "begin"sv) type = tag_type("open");
          else if (lower == "end"sv) type = tag_type("close");
        }
        std::optional<std::string> pair_id;
        if (const std::string* key = pair_key(child)) pair_id = normalized_pair_id(*key);
        std::optional<std::string> original_text;
        std::string content = code_content(tree_.nodes, child);
        if (!content.empty()) original_text = std::move(content);
        add_code(out, child, type, pair_id, std::move(original_text));
        if (!child.children.empty() && out.tag_map.back().second.original_text) {
          out.tag_map.back().second.attribute_data = code_attribute_data(
              tree_.nodes, child, std::string(), [](const Node& node) { return std::string_view(node.name); },
              [](const Node& node) { return node.attribute_list(); });
        }
      }
      append_text(child.tail, out);
    }
  }

  void add_code(Segment& out, const Node& element, TagTypeIndex type, std::optional<std::string> pair_id,
                std::optional<std::string> original_text) {
    TagRecord tag;
    tag.id = "c" + std::to_string(order_);
    tag.type = type;
    tag.attributes = element.attribute_list();
    tag.position = text_length_;
    tag.order = order_;
    tag.pair_id = std::move(pair_id);
    tag.original_name = element.name;
    tag.original_text = std::move(original_text);
    out.parts.emplace_back(CodePartRecord{tag.id});
    std::string key = tag.id;
    out.tag_map.emplace_back(std::move(key), std::move(tag));
    ++order_;
  }

  // "i", else "id" (an empty "i" counts as missing, an empty "id" does not).
  static const std::string* pair_key(const Node& element) {
    if (const std::string* i = element.non_empty("i")) return i;
    return element.get("id");
  }

  std::string normalized_pair_id(const std::string& key) {
    const auto [it, inserted] = pair_ids_.try_emplace(key, "p" + std::to_string(pair_ids_.size()));
    return it->second;
  }

  std::string container_pair_id(const Node& element) {
    if (const std::string* key = pair_key(element)) return normalized_pair_id(*key);
    const std::size_t number = pair_ids_.size();
    std::string id = "p" + std::to_string(number);
    // The same key the host reader files it under, clashes with an "i"
    // value of that spelling included.
    pair_ids_.insert_or_assign("__generated_" + std::to_string(number), id);
    return id;
  }

  const Tree& tree_;
  std::unordered_map<std::string, std::string> pair_ids_;
  std::int64_t text_length_ = 0;
  std::int64_t order_ = 0;
};

// ------------------------------------------------------------------ unit

bool is_status_type(std::string_view t) {
  return t == "status" || t == "x-status" || (t.starts_with("x-") && t.ends_with("-status"));
}

bool is_po_type(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "x-po-msgid",        "x-po-msgctxt",      "x-po-msgid-plural",       "x-po-plural-index",
      "x-po-entry-index",  "x-po-flags",        "x-po-references",         "x-po-previous",
      "x-po-translator-comment", "x-po-extracted-comment",
  };
  for (std::string_view known : kTypes) {
    if (t == known) return true;
  }
  return false;
}

bool is_note_type(std::string_view t) { return t == "note" || t == "x-note" || t == "comment" || t == "x-comment"; }

// The status of the last recognised word.
StatusCode status_of_words(const std::vector<std::string>& words) {
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    const std::string_view status = map_tmx_status_value(*it);
    if (status != "unknown") return parse_status_name(status).value_or(kStatusUnknown);
  }
  return kStatusUnknown;
}

std::optional<std::string> text_or_none(const std::string* value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<ContextRecord> adjacent(std::optional<std::string> (&slots)[3]) {
  bool any = false;
  for (const auto& slot : slots) any = any || (slot && !slot->empty());
  if (!any) return std::nullopt;
  ContextRecord context;
  context.unit_id = std::move(slots[0]);
  context.source = std::move(slots[1]);
  context.target = std::move(slots[2]);
  return context;
}

// The unit's metadata, comments, neighbours, status and property
// extensions, set on `out` (whose fields are still empty). With
// `xliff_view`, only what an XLIFF trans-unit shows is kept: the status and
// the notes' texts. Everything is still read and checked, so that a unit
// declines exactly when the whole record would.
void read_properties(const Tree& tree, const Node& unit, bool xliff_view, UnitRecord& out) {
  const std::string* changedate = unit.get("changedate");
  const std::string* creation_id = unit.non_empty("creationid");
  std::string project, system, context_key;
  std::vector<std::string> words;
  std::vector<std::pair<const std::string*, const std::string*>> status_props;  // (type, value)
  std::optional<std::string> slots[2][3];
  // The types as read of the props taken into fields, by the writer's type.
  const std::string* types[kTmxFieldTypes.size()] = {};
  bool has_content = false;
  ExtensionWriter extensions(out.extensions);
  auto comment = [&](std::string_view text, const std::string* prop_type = nullptr) {
    CommentRecord c;
    c.context = std::string(stripped_or_decline(text));
    if (!xliff_view) c.timestamp = text_or_none(changedate);
    if (prop_type && !xliff_view) c.extensions.emplace_back(kCommentPropertyType, *prop_type);
    out.comments.push_back(std::move(c));
  };
  for (const std::uint32_t index : unit.children) {
    const Node& child = tree.nodes[index];
    if (!child.element) continue;
    if (child.name == "note"sv) {
      if (!child.text.empty()) {
        comment(child.text);
        has_content = true;
      }
      continue;
    }
    if (child.name != "prop"sv) continue;
    has_content = true;
    const std::string* type_value = child.get("type");
    const std::string type = lowered_or_decline(type_value ? *type_value : "");
    const std::string& value = child.text;
    if (is_status_type(type)) {
      words.push_back(lowered_or_decline(stripped_or_decline(value)));
      status_props.emplace_back(type_value, &value);
    } else if (is_note_type(type)) {
      comment(value, type_value);
    } else if (xliff_view) {
      // not shown
    } else if (type == "x-project"sv) {
      project = value;
      types[7] = type_value;
    } else if (type == "x-system"sv) {
      system = value;
      types[8] = type_value;
    } else if (type == "x-context"sv || type == "x-key"sv) {
      context_key = value;
      types[9] = type_value;
    } else if (type == "x-domain"sv) {
      extensions.set("domain", value);
      types[10] = type_value;
    } else if (type.starts_with("x-previous-") || type.starts_with("x-next-")) {
      const int which = type.starts_with("x-previous-") ? 0 : 1;
      const std::string_view rest = std::string_view(type).substr(which == 0 ? 11 : 7);
      int slot = -1;
      if (rest == "id") slot = 0;
      else if (rest == "source" || rest == "source-text") slot = 1;
      else if (rest == "target" || rest == "target-text") slot = 2;
      if (slot >= 0) {
        slots[which][slot] = value;
        types[1 + 3 * which + slot] = type_value;
      } else {
        set_tmx_property(extensions, type_value, value);
      }
    } else {
      set_tmx_property(extensions, type_value, value);
    }
  }
  std::optional<std::int64_t> usage_count;
  const std::string* usage = unit.non_empty("usagecount");
  if (usage) {
    if (!is_ascii(*usage)) throw Decline{};  // other scripts' digits count on the host
    bool digits = true;
    for (char c : *usage) digits = digits && c >= '0' && c <= '9';
    if (digits && usage->size() <= 18) usage_count = std::stoll(*usage);
  }
  if (xliff_view) {
    out.status = status_of_words(words);
    return;
  }
  TextPairs meta_extensions;
  if (const std::string* change_id = unit.non_empty("changeid")) meta_extensions.emplace_back("change_id", *change_id);
  if (usage) meta_extensions.emplace_back("usage_count_raw", *usage);
  const bool has_metadata = usage_count || unit.get("lastusagedate") || unit.get("creationdate") || changedate ||
                            !meta_extensions.empty();
  if (!has_metadata && !has_content) return;
  const bool has_origin = !system.empty() || !project.empty() || creation_id;
  if (out.comments.empty() && (has_origin || !context_key.empty())) out.comments.emplace_back();
  for (CommentRecord& c : out.comments) {
    if (has_origin) {
      OriginRecord origin;
      if (!system.empty()) origin.system = system;
      if (!project.empty()) origin.project = project;
      if (creation_id) origin.creator_id = *creation_id;
      c.origin = std::move(origin);
    }
    if (!context_key.empty()) c.context_key = context_key;
    if (!c.timestamp || c.timestamp->empty()) c.timestamp = text_or_none(changedate);
  }
  out.meta.usage_count = usage_count;
  out.meta.last_used = text_or_none(unit.get("lastusagedate"));
  out.meta.created = text_or_none(unit.non_empty("creationdate"));
  out.meta.updated = text_or_none(changedate);
  out.meta.extensions = std::move(meta_extensions);
  out.previous_context = adjacent(slots[0]);
  out.next_context = adjacent(slots[1]);
  out.status = status_of_words(words);
  // Of the status props, the one that decided the status (the last
  // recognised, else the last) keeps its type, and its word where the
  // writer would not give it (the status's own word; none for unknown).
  const std::string* status_word = nullptr;
  for (std::size_t i = status_props.size(); i-- > 0 && !status_word;) {
    if (map_tmx_status_value(words[i]) != "unknown") std::tie(types[0], status_word) = status_props[i];
  }
  if (!status_word && !status_props.empty()) std::tie(types[0], status_word) = status_props.back();
  for (std::size_t i = 0; i < kTmxFieldTypes.size(); ++i) {
    if (types[i] && (*types[i] != kTmxFieldTypes[i] || kTmxFieldTypes[i] == "x-context")) {
      extensions.set(std::string(kPropertyTypePrefix) + std::string(kTmxFieldTypes[i]), *types[i]);
    }
  }
  if (status_word && (out.status == kStatusUnknown || *status_word != *status_name(out.status))) {
    extensions.set(kStatusValueKey, *status_word);
  }
}

// The notes and properties of a target's tuv, as its comments and
// extensions (read as they are: no status or origin is made of them).
// A variant's notes and, unless `notes_only` (what an XLIFF trans-unit
// shows of it), its props.
void read_variant_metadata(const Tree& tree, const Node& variant, TargetRecord& entry, bool notes_only) {
  ExtensionWriter extensions(entry.extensions);
  std::unordered_map<std::string, std::size_t> numbers;  // of props whose type repeats
  for (const std::uint32_t index : variant.children) {
    const Node& child = tree.nodes[index];
    if (!child.element) continue;
    if (child.name == "note"sv) {
      if (child.text.empty()) continue;
      CommentRecord comment;
      comment.context = std::string(stripped_or_decline(child.text));
      entry.comments.push_back(std::move(comment));
    } else if (child.name == "prop"sv && !notes_only) {
      add_repeatable_tmx_property(extensions, child.get("type"), child.text, numbers);
    }
  }
}

bool has_metadata_attribute(const Node& unit) {
  for (std::string_view name : {"changedate", "creationid", "creationdate", "lastusagedate", "changeid", "usagecount"}) {
    if (unit.get(name)) return true;
  }
  return false;
}

// How well a variant's language answers a wanted one: 3 for the tag itself,
// 2 for the same locale spelt otherwise, 1 for a tag that extends it by whole subtags ("en" answers
// "en-US", "zh-Hant" answers "zh-Hant-TW"), 0 for none. Of several variants
// the reader takes the last of the best answer, so an exact variant wins
// over another region wherever it stands (the host reader keeps the same
// rule).
int locale_match(const std::string& locale, const std::optional<std::string>& wanted) {
  if (locale.empty()) return 0;
  const std::string_view wanted_text = wanted ? std::string_view(*wanted) : std::string_view();
  if (!wanted_text.empty()) return locale_match_rank(locale, wanted_text);
  return primary_language_subtag(locale) == primary_language_subtag(wanted_text) ? 1 : 0;
}

// Whether `unit` holds a tuv in the source's own language (its spellings,
// its script implied): beside one, a tuv of another region of it ("en-GB"
// for "en") is a translation, not another source.
bool holds_own_source(const Tree& tree, const Node& unit, const std::optional<std::string>& source) {
  if (!source || source->empty()) return false;
  for (const std::uint32_t index : unit.children) {
    const Node& child = tree.nodes[index];
    if (!child.element || child.name != "tuv"sv) continue;
    const std::string* lang = child.non_empty(kXmlLang);
    if (!lang) lang = child.non_empty("lang");
    if (lang && locale_match_rank(*lang, *source) >= kRankLanguage) return true;
  }
  return false;
}

// Notes in `dropped` (when given) a language read again.
void note_repeated(DroppedVariants* dropped, const std::string& locale) {
  if (dropped == nullptr) return;
  for (const std::string& language : dropped->repeated) {
    if (language == locale) return;
  }
  dropped->repeated.push_back(locale);
}

UnitRecord read_unit(const Tree& tree, const TmxUnitContext& context, DroppedVariants* dropped) {
  const Node& unit = tree.nodes[tree.unit];
  const bool full = context.mode == ReaderMode::Full;
  const bool with_status = context.mode == ReaderMode::TextStatus;
  bool has_metadata = full && has_metadata_attribute(unit);
  std::vector<std::string> words;
  SegmentReader segments(tree);
  std::optional<Segment> source, target;
  UnitRecord record;
  // locale -> position in record.targets, once a unit has many targets
  std::unordered_map<std::string, std::size_t> target_index;
  constexpr std::size_t kIndexedTargets = 8;
  // Whether the source came from a variant in the source language: a
  // variant that names no language is the source only without one.
  bool labelled_source = false;
  bool unlabelled_source = false;  // the source read so far names no language
  // The languages of the source and requested variants read (one or two,
  // as a rule). A language read twice is left to the host, which tells the
  // reader of it.
  std::vector<std::string> seen;
  std::unordered_set<std::string> seen_set;  // once there are many
  // How well the source and the requested target read so far answer their
  // languages (locale_match).
  int source_rank = 0, target_rank = 0;
  int own_source = -1;  // holds_own_source, once a tuv needs it
  for (const std::uint32_t index : unit.children) {
    const Node& child = tree.nodes[index];
    if (!child.element) continue;
    if (child.name == "prop"sv) {
      const std::string* type_value = child.get("type");
      const std::string type = lowered_or_decline(type_value ? *type_value : "");
      if (is_po_type(type)) throw Decline{};  // read across units by the host
      if (full) has_metadata = true;
      else if (with_status && is_status_type(type)) words.push_back(lowered_or_decline(stripped_or_decline(child.text)));
      continue;
    }
    if (child.name == "note"sv) {
      if (full) has_metadata = true;
      continue;
    }
    if (child.name != "tuv"sv) continue;
    const std::string* lang = child.non_empty(kXmlLang);
    if (!lang) lang = child.non_empty("lang");
    std::string locale;
    if (lang) {
      if (!is_ascii(*lang)) throw Decline{};
      locale = normalize_locale_tag(*lang);
    }
    // A variant that names no language is in the file's source language
    // (the writers write it so: srclang, else "und"), unless a variant
    // names that language.
    int source_match = locale_match(locale, context.source_locale);
    if (source_match == kRankExtends) {
      if (own_source < 0) own_source = holds_own_source(tree, unit, context.source_locale) ? 1 : 0;
      if (own_source == 1) source_match = 0;
    }
    // A language asked for as the target that extends the source's ("en-AU"
    // for "en"): the translation, not another source.
    if (source_match > 0 && context.requested_target && locale_match(locale, context.target_locale) > source_match) {
      source_match = 0;
    }
    const bool is_source = locale.empty() || source_match > 0;
    // A variant of no language beside one in the source language is not
    // read; the host reader tells its reader so.
    if (locale.empty() && labelled_source) {
      if (!context.keep_repeated_languages) throw Decline{};
      if (dropped != nullptr) dropped->unlabelled = true;
      continue;
    }
    // Another region of a wanted language is not read beside a variant of
    // that very locale.
    int target_match = 0;
    if (is_source) {
      if (source_match < source_rank) continue;
    } else if (context.requested_target) {
      target_match = locale_match(locale, context.target_locale);
      if (target_match == 0 || target_match < target_rank) continue;
    }
    const Node* seg = nullptr;
    for (const std::uint32_t s : child.children) {
      if (tree.nodes[s].element && tree.nodes[s].name == "seg"sv) {
        seg = &tree.nodes[s];
        break;
      }
    }
    if (!seg) continue;
    if (!locale.empty() && (is_source || context.requested_target)) {
      bool repeated = false;
      if (seen.size() < kIndexedTargets) {
        for (const std::string& language : seen) repeated = repeated || language == locale;
        if (!repeated) seen.push_back(locale);
      } else {
        if (seen_set.empty()) seen_set.insert(seen.begin(), seen.end());
        repeated = !seen_set.insert(locale).second;
      }
      if (repeated) {
        if (!context.keep_repeated_languages) throw Decline{};
        note_repeated(dropped, locale);
      }
    }
    Segment segment = segments.read(*seg);
    if (is_source) {
      source_rank = source_match;
      if (unlabelled_source && !locale.empty()) {
        if (!context.keep_repeated_languages) throw Decline{};
        if (dropped != nullptr) dropped->unlabelled = true;
      }
      unlabelled_source = locale.empty();
      labelled_source = labelled_source || !locale.empty();
      source = std::move(segment);
    } else if (context.requested_target) {
      target_rank = target_match;
      target = std::move(segment);
    } else if (!locale.empty()) {
      TargetRecord entry;
      // A segment of codes alone is an empty text with its codes.
      if (!segment.text.empty() || !segment.parts.empty()) entry.text = std::move(segment.text);
      if (!segment.tag_map.empty() || !segment.parts.empty()) {
        entry.tags = TargetTagsRecord{std::move(segment.tag_map), std::move(segment.parts)};
      }
      if (full) read_variant_metadata(tree, child, entry, context.xliff_view);
      // A repeated language replaces the entry and keeps its place, or is
      // left to the host, which tells the reader of it.
      std::size_t at = record.targets.size();
      if (record.targets.size() < kIndexedTargets) {
        for (std::size_t i = 0; i < record.targets.size(); ++i) {
          if (record.targets[i].first == locale) at = i;
        }
      } else {
        if (target_index.empty()) {
          for (std::size_t i = 0; i < record.targets.size(); ++i) target_index.emplace(record.targets[i].first, i);
        }
        at = target_index.try_emplace(locale, record.targets.size()).first->second;
      }
      if (at == record.targets.size()) {
        record.targets.emplace_back(std::move(locale), std::move(entry));
      } else if (context.keep_repeated_languages) {
        note_repeated(dropped, locale);
        record.targets[at].second = std::move(entry);
      } else {
        throw Decline{};
      }
    }
  }
  if (full && has_metadata) read_properties(tree, unit, context.xliff_view, record);
  else if (with_status) record.status = status_of_words(words);
  const bool target_has_codes = target && !target->parts.empty();
  if ((source && source->has_children) || (target && target->has_children)) {
    TagsRecord tags;
    if (source && source->has_children) {
      tags.source_tag_map = std::move(source->tag_map);
      tags.source_parts = std::move(source->parts);
    }
    if (target && target->has_children) {
      tags.target_tag_map = std::move(target->tag_map);
      tags.target_parts = std::move(target->parts);
    }
    record.tags = std::move(tags);
  }
  if (source) record.source = std::move(source->text);
  if (target && (!target->text.empty() || target_has_codes)) record.target = std::move(target->text);
  const std::string* tuid = unit.get("tuid");
  set_extension(record.extensions, "unit_id", tuid ? *tuid : "");
  if (context.domain && !context.domain->empty()) set_extension(record.extensions, "domain", *context.domain);
  return record;
}

}  // namespace

TmxUnitContext tmx_unit_context(const InterchangeHeader& header, ReaderMode mode, bool requested_target,
                                const std::optional<std::string>& domain) {
  TmxUnitContext context;
  context.mode = mode;
  context.source_locale = header.source_locale;
  context.target_locale = header.target_locale;
  context.requested_target = requested_target;
  context.domain = domain;
  return context;
}

void learn_tmx_source(TmxUnitContext& context, const InterchangeHeader& header) {
  if (!context.source_locale) context.source_locale = header.source_locale;
}

namespace {

bool ascii_locales(const TmxUnitContext& context) {
  for (const auto* locale : {&context.source_locale, &context.target_locale}) {
    if (*locale && !is_ascii(**locale)) return false;
  }
  return true;
}

}  // namespace

std::optional<UnitRecord> tmx_unit_record(std::string_view fragment, const TmxUnitContext& context,
                                          DroppedVariants* dropped) {
  if (!ascii_locales(context)) return std::nullopt;
  return unless_declined([&] {
    Tree tree;
    read_tree(fragment, tree);
    return read_unit(tree, context, dropped);
  });
}

struct DeferredTmxUnit : DeferredTree<Tree, TmxUnitContext> {};

struct TmxUnitBuilder::Impl {
  std::unique_ptr<Tree> tree = std::make_unique<Tree>();
  TreeBuilder builder{*tree};
  TreeHandover<DeferredTmxUnit, Tree, TmxUnitContext> handover;
};

TmxUnitBuilder::TmxUnitBuilder() : impl_(std::make_unique<Impl>()) {}
TmxUnitBuilder::~TmxUnitBuilder() = default;

void TmxUnitBuilder::start() {
  restart([&] { impl_->builder.reset(); });
}

void TmxUnitBuilder::take(xml::Event event, const xml::PullParser& parser) { impl_->builder.feed(event, parser); }

std::optional<UnitRecord> TmxUnitBuilder::finish(const TmxUnitContext& context) {
  if (!impl_->builder.found_unit() || !ascii_locales(context)) return std::nullopt;
  return finish_with([&] { return read_unit(*impl_->tree, context, nullptr); });
}

std::shared_ptr<DeferredTmxUnit> TmxUnitBuilder::defer(const TmxUnitContext& context) {
  if (declined() || !impl_->builder.found_unit() || !ascii_locales(context)) return nullptr;
  return impl_->handover.hand_over(impl_->tree, context, impl_->builder);
}

std::optional<UnitRecord> finish_deferred_tmx_unit(const InterchangeUnit& unit, DroppedVariants* dropped) {
  return read_deferred(unit.tmx_deferred.get(),
                       [&](const Tree& tree, const auto& context) { return read_unit(tree, context, dropped); });
}

}  // namespace tesra::interchange
