// TMX 1.4 and XLIFF 1.2 in the package's own file layout (see
// interchange_layout.hpp). Every rule here mirrors the host document
// writers byte for byte: where the host would log, raise or let its XML
// library judge a value, the renderer declines and the host writes the unit.
#include "tesra/interchange_layout.hpp"


#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tesra/codecs.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/xml_chars.hpp"
#include "inline_codes.hpp"

namespace tesra::interchange::layout {

namespace {

// ------------------------------------------------------------------ escaping

// Element text and attribute values; false when a character XML 1.0
// refuses is among them, which the host's XML writer reports.
bool text_out(std::string& out, Text text) { return append_xml_escaped(out, text, XmlEscape::text); }

// `>text</name>`: the rest of an element whose start tag is open.
bool content_out(std::string& out, Text name, Text text) {
  out += '>';
  if (!text_out(out, text)) return false;
  out += "</";
  out.append(name);
  out += '>';
  return true;
}

// ` name="value"`
bool attribute_out(std::string& out, Text name, Text value) {
  out += ' ';
  out.append(name);
  out += "=\"";
  if (!append_xml_escaped(out, value, XmlEscape::attribute)) return false;
  out += '"';
  return true;
}

bool ends_with(Text text, Text suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool is_open(Text type) { return ends_with(type, ".open"); }
bool is_close(Text type) { return ends_with(type, ".close"); }
// A code's role: 0 standalone, 1 opening, 2 closing.
int code_role(const Code& code) { return is_open(code.type) ? 1 : is_close(code.type) ? 2 : 0; }

// Attribute names the host renders itself: a letter or "_", then letters,
// digits, "_", "." or "-" (ASCII only); any other name its XML library judges.
bool plain_name(Text name) {
  if (name.empty()) return false;
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

bool attributes_out(std::string& out, const TextPairList& attributes) {
  for (const auto& [name, value] : attributes) {
    if (!plain_name(name) || !attribute_out(out, name, value)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ code kinds

// TMX tells a code's kind in `type`, XLIFF 1.2 in `ctype`, each from a list
// of its own. A kind both lists hold goes across in the other's spelling
// (TMX "ulined" is XLIFF "underlined"); one only TMX lists goes to XLIFF as
// an "x-" name and comes back as TMX spells it; any other kind is carried
// as an "x-" name. A code whose kind nothing tells is written without one.
bool is_among(Text kind, std::span<const Text> kinds) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }

constexpr Text kXliffFormatting[] = {"bold", "italic", "underlined", "link"};
constexpr Text kXliffPlaceholders[] = {"image", "pb", "lb"};
// TMX's kinds that XLIFF spells alike, and those XLIFF has none for.
constexpr Text kTmxShared[] = {"bold", "italic", "link", "image", "pb", "lb"};
constexpr Text kTmxOnly[] = {"color", "dulined", "font", "scap", "struct", "index", "date",
                             "time", "fnote", "enote", "alt", "cb", "inset"};

// A kind (an XLIFF `ctype`) as TMX `type`; none for an empty one.
std::optional<std::string> tmx_kind(Text kind) {
  if (kind.empty()) return std::nullopt;
  if (kind == "underlined" || kind == "ulined") return std::string("ulined");
  if (is_among(kind, kTmxShared) || is_among(kind, kTmxOnly)) return std::string(kind);
  if (kind.starts_with("x-")) return std::string(is_among(kind.substr(2), kTmxOnly) ? kind.substr(2) : kind);
  return "x-" + std::string(kind);
}

// A kind (a TMX `type`) as XLIFF `ctype`: of a placeholder's element when
// `standalone`, else of a formatting one.
std::string xliff_kind(Text kind, bool standalone) {
  if (kind == "ulined") kind = "underlined";
  const bool known = is_among(kind, standalone ? std::span<const Text>(kXliffPlaceholders) : kXliffFormatting);
  return known || kind.starts_with("x-") ? std::string(kind) : "x-" + std::string(kind);
}

// The TMX `type` a code's type tells (`b.open` is bold, an HTML `strong`
// is x-strong); none for a custom code.
std::optional<std::string> tie_tmx_kind(Text type) {
  static constexpr std::pair<Text, Text> kKinds[] = {{"b", "bold"}, {"i", "italic"}, {"u", "ulined"},
                                                     {"a", "link"}, {"img", "image"}, {"br", "lb"}};
  const std::size_t dot = type.rfind('.');
  const Text name = dot == Text::npos || dot == 0 ? type : type.substr(0, dot);
  if (name.empty() || name == "custom") return std::nullopt;
  for (const auto& [element, kind] : kKinds) {
    if (name == element) return std::string(kind);
  }
  return "x-" + std::string(name);
}

// How a writer carries the kind of a `sub` read from the other format: the
// other's attribute, its own, and the conversion of the value.
struct SubKind {
  Text other, own;
  std::optional<std::string> (*convert)(Text);
};

std::optional<std::string> xliff_sub_kind(Text kind) { return xliff_kind(kind, false); }

constexpr SubKind kTmxSubKind{"ctype", "type", tmx_kind};
constexpr SubKind kXliffSubKind{"type", "ctype", xliff_sub_kind};

// `>content</name>`: the rest of the element of a code with native content;
// a `sub` it held is written as read, with the attributes of `kept` (those
// the format gives one) and its kind as `carried` says. False when the host
// must judge it, or when a `sub` recorded does not fit the content (the
// host writes it as the text it is).
bool code_content_out(std::string& out, Text name, const Code& code, std::span<const Text> kept,
                      const SubKind& carried) {
  if (code.attribute_data.empty() || !records_sub_elements(code.attribute_data)) {
    return content_out(out, name, *code.original_text);
  }
  std::vector<ContentPiece> pieces;
  if (!content_pieces(*code.original_text, code.attribute_data, pieces)) return false;
  out += '>';
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 1) {
      out += "<sub";
      const auto& attributes = pieces[i].attributes;
      for (const auto& [attribute, value] : attributes) {
        // A reader records only plain names; another is no attribute of a sub.
        if (!plain_name(attribute)) continue;
        if (is_among(attribute, kept)) {
          if (!attribute_out(out, attribute, value)) return false;
        } else if (attribute == carried.other &&
                   std::none_of(attributes.begin(), attributes.end(),
                                [&](const auto& other) { return other.first == carried.own; })) {
          const std::optional<std::string> kind = carried.convert(value);
          if (kind && !attribute_out(out, carried.own, *kind)) return false;
        }
      }
      out += '>';
    }
    if (!text_out(out, pieces[i].text)) return false;
    if (i % 2 == 1) out += "</sub>";
  }
  out += "</";
  out.append(name);
  out += '>';
  return true;
}

Text locale_or_undetermined(Text locale) { return locale.empty() ? Text("und") : locale; }

// ------------------------------------------------------------------ segments

// The tag map of one segment, looked up by key (a dict: keys are unique).
class CodeIndex {
 public:
  explicit CodeIndex(const std::vector<Code>& codes) : codes_(codes) {
    if (codes.size() > 8) {
      index_.reserve(codes.size());
      for (const Code& c : codes) index_.emplace(c.key, &c);
    }
  }
  // The entry under `key`; nullptr when absent. An entry holding None is
  // returned with `none` set.
  const Code* find(Text key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : it->second;
    }
    for (const Code& c : codes_) {
      if (c.key == key) return &c;
    }
    return nullptr;
  }

 private:
  const std::vector<Code>& codes_;
  std::unordered_map<Text, const Code*> index_;
};

// How a segment's parts are written.
enum class Choice { parts, text_alone, host };

// The parts are used while their text runs and the tokens of projected
// placeholders spell the text; else the text alone is written, and when
// the parts held codes that are lost so, the host writes the unit (it
// tells of the loss).
Choice choose_parts(Text text, const Segment& segment, const CodeIndex& codes) {
  static constexpr Text kToken = "tesra.placeholder.token";
  std::size_t at = 0;
  bool spelled = true;
  bool has_code = false;
  auto consume = [&](Text piece) {
    if (!spelled) return;
    if (text.size() - at < piece.size() || text.compare(at, piece.size(), piece) != 0) {
      spelled = false;
      return;
    }
    at += piece.size();
  };
  for (const Part& part : segment.parts) {
    if (!part.code) {
      consume(part.value);
      continue;
    }
    has_code = true;
    const Code* code = codes.find(part.value);
    if (code == nullptr || code->none) continue;
    for (const auto& [name, value] : code->attributes) {
      if (name == kToken) {
        consume(value);
        break;
      }
    }
  }
  if (spelled && at == text.size()) return Choice::parts;
  return has_code ? Choice::host : Choice::text_alone;
}

bool is_tmx_code_name(Text name) {
  return name == "bpt" || name == "ept" || name == "hi" || name == "it" || name == "ph" || name == "ut";
}
// A TMX segment holds no sub of its own: only a code may hold one.
bool is_container(const std::optional<Text>& name) { return name && *name == "hi"; }

// The attributes TMX gives each of its inline elements; a code read from
// another format (an XLIFF `bpt` with `id` and `ctype`) keeps only these,
// and gets those TMX requires.
std::span<const Text> tmx_attribute_names(Text name) {
  static constexpr Text bpt[] = {"i", "x", "type"}, ept[] = {"i"}, it[] = {"pos", "x", "type"},
                        ph[] = {"x", "assoc", "type"}, ut[] = {"x"}, hi[] = {"x", "type"};
  if (name == "bpt") return bpt;
  if (name == "ept") return ept;
  if (name == "it") return it;
  if (name == "ph") return ph;
  if (name == "ut") return ut;
  return hi;
}

bool is_number(Text value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const Text* attribute_of(const TextPairList& attributes, Text name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

// An XLIFF code names which code it is across a unit's source and target by
// its `id` (a closing XLIFF 2 code by the id of the code it closes, its
// `startRef`): a translator's tool that moves a code keeps its id. A
// document's own element of the same name (an HTML `em` with an `id`) is of
// its own kind and names nothing. Null for a code of another format.
const Text* xliff_id(const Code& code) {
  static constexpr Text kNames[] = {"g", "x", "bx", "ex", "bpt", "ept", "ph", "it", "mrk", "pc", "sc", "ec", "sm", "em"};
  if (!code.original_name) return nullptr;
  const Text name = *code.original_name;
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames) ||
      code.type.substr(0, code.type.find('.')) == name) {
    return nullptr;
  }
  const Text* id = attribute_of(code.attributes, "startRef");
  return id != nullptr && !id->empty() ? id : attribute_of(code.attributes, "id");
}

// XLIFF 2 tells a code's kind in `subType` (one of its own `xlf:` names) and
// `type`; the ones TMX and XLIFF 1.2 also list go across as their kind, any
// other as an "x-" name (`type="other"` is x-other), made in `scratch`.
std::optional<Text> xliff2_kind(const TextPairList& attributes, std::string& scratch) {
  static constexpr std::pair<Text, Text> kSubTypes[] = {
      {"xlf:b", "bold"}, {"xlf:i", "italic"}, {"xlf:u", "underlined"}, {"xlf:lb", "lb"}, {"xlf:pb", "pb"}};
  if (const Text* subtype = attribute_of(attributes, "subType")) {
    for (const auto& [name, kind] : kSubTypes) {
      if (*subtype == name) return kind;
    }
  }
  const Text* kind = attribute_of(attributes, "type");
  if (kind == nullptr || kind->empty()) return std::nullopt;
  if (*kind == "link" || *kind == "image") return *kind;
  scratch = "x-";
  scratch.append(*kind);
  return Text(scratch);
}

// An XLIFF code (one with an id) tells its kind in words of its own.
bool has_xliff_id(const TextPairList& attributes) {
  return attribute_of(attributes, "id") != nullptr || attribute_of(attributes, "startRef") != nullptr;
}

// The kind a code was read with, in TMX's or XLIFF 1.2's words (each writer
// spells it as its own with tmx_kind or xliff_kind): its XLIFF 1.2 `ctype`,
// the `subType` or `type` of an XLIFF 2 code (a code with an id: TMX gives
// none), or a TMX code's `type`; none when nothing tells one. A name made up
// for it is kept in `scratch`.
std::optional<Text> read_kind(const std::optional<Text>& name, const TextPairList& attributes, std::string& scratch) {
  const Text* ctype = attribute_of(attributes, "ctype");
  if (ctype != nullptr && !ctype->empty()) return *ctype;
  if (!name) return std::nullopt;
  if ((*name == "pc" || *name == "sc" || *name == "ec" || *name == "ph") && has_xliff_id(attributes)) {
    return xliff2_kind(attributes, scratch);
  }
  if (!is_tmx_code_name(*name)) return std::nullopt;
  const Text* kind = attribute_of(attributes, "type");
  return kind != nullptr && !kind->empty() ? std::optional<Text>(*kind) : std::nullopt;
}

// `attributes` as TMX has them on `name` (see tmx_attribute_names): its own
// ones, a number where TMX asks for one, `type` from an XLIFF `ctype` and
// `x` from a numeric XLIFF `id` where they are missing.
TextPairList tmx_attributes(Text name, const TextPairList& attributes) {
  const auto allowed = tmx_attribute_names(name);
  const auto allows = [&](Text attribute) { return std::find(allowed.begin(), allowed.end(), attribute) != allowed.end(); };
  const bool xliff = has_xliff_id(attributes);
  TextPairList kept;
  for (const auto& [attribute, value] : attributes) {
    if (!allows(attribute) || (attribute == "x" && !is_number(value))) continue;
    if ((attribute == "assoc" && value != "p" && value != "f" && value != "b") || (attribute == "type" && xliff)) {
      continue;
    }
    kept.emplace_back(attribute, value);
  }
  if (allows("x") && !attribute_of(kept, "x")) {
    if (const Text* id = attribute_of(attributes, "id"); id && is_number(*id)) {
      kept.emplace_back("x", *id);
    } else if (xliff && (name == "ph" || name == "it")) {
      // An XLIFF code named by a word (`ph id="c1"`): TMX ties it by a
      // number, which its segment gives it (an empty value; see fresh_x).
      kept.emplace_back("x", Text());
    }
  }
  if (allows("type") && !attribute_of(kept, "type")) {
    std::string scratch;
    if (const std::optional<Text> read = read_kind(name, attributes, scratch)) {
      if (std::optional<std::string> kind = tmx_kind(*read)) kept.emplace_back("type", std::move(*kind));
    }
  }
  return kept;
}

// The TMX `type` of a code of another format: its XLIFF `ctype`, else what
// its type tells.
std::optional<std::string> code_tmx_kind(const Code& code) {
  std::string scratch;
  if (const std::optional<Text> kind = read_kind(code.original_name, code.attributes, scratch)) return tmx_kind(*kind);
  return tie_tmx_kind(code.type);
}

// ` type="kind"` where the code tells a kind.
bool kind_out(std::string& out, const Code& code) {
  const std::optional<std::string> kind = code_tmx_kind(code);
  return !kind || attribute_out(out, "type", *kind);
}

// The `i` and `x` of a segment's code elements, by their place among them:
// those written ("" for none), and those to write in their stead ("" to
// keep the code's own).
struct CodeNumbers {
  std::vector<std::string> i, x, to_i, to_x;
  // Where each value written stands in the output: its offset, its code's
  // place, and whether it is an `i`.
  struct Written {
    std::size_t offset, length;  // of the value as escaped
    std::size_t code;
    bool i;
  };
  std::vector<Written> places;
};

// A segment's pair numbers: pair id to decimal text, numbered 0, 1, 2 ... by
// the order of their codes; a code without a pair keeps its own number (its
// order, or its stored `i`) unless taken, else takes the lowest number
// nobody uses or may claim.
class PairNumbers {
 public:
  explicit PairNumbers(const std::vector<Code>& codes) : codes_(&codes) {
    std::vector<const Code*> paired;
    for (const Code& code : codes) {
      if (code.none) continue;
      if (code.pair_id) {
        paired.push_back(&code);
      } else {
        const Text* stored = stored_i(code);
        claimable_.insert(stored ? std::string(*stored) : std::to_string(code.order));
      }
    }
    std::stable_sort(paired.begin(), paired.end(),
                     [](const Code* a, const Code* b) { return a->order < b->order; });
    if (read_numbers(paired)) {
      for (const Code* code : paired) {  // a pair that carries no number of its own (a code the source lacks)
        if (numbers_.count(*code->pair_id) || (code->original_name && *code->original_name == "hi")) continue;
        numbers_.emplace(*code->pair_id, fresh());
      }
      return;
    }
    numbers_.clear();
    taken_.clear();
    for (const Code* code : paired) {
      if (numbers_.find(*code->pair_id) == numbers_.end()) {
        std::string number = std::to_string(numbers_.size());
        taken_.insert(number);
        numbers_.emplace(*code->pair_id, std::move(number));
      }
    }
  }

  // The `i` each pair of TMX codes was read with (an XLIFF pair: the
  // numeric `rid` of its codes, else the numeric id of its opening code,
  // which ties it to the same pair in the unit's other variants), when every paired code written with an `i`
  // holds its own and they pair as read: each pair one `i`, no `i` two
  // pairs'. False otherwise (containers carry none). A pair none of whose
  // codes carries a number is left out, for a number nobody has.
  bool read_numbers(const std::vector<const Code*>& paired) {
    std::vector<Text> closed;  // the pairs whose XLIFF closing codes take their number
    for (const Code* code : paired) {
      if (code->original_name && *code->original_name == "hi") continue;
      const bool tmx_pair = code->original_name && (*code->original_name == "bpt" || *code->original_name == "ept");
      const Text* stored = tmx_pair ? stored_i(*code) : nullptr;
      if (stored == nullptr || stored->empty()) {
        stored = xliff_id(*code);
        const Text* rid = attribute_of(code->attributes, "rid");
        if (stored != nullptr && rid != nullptr && is_number(*rid)) {
          stored = rid;  // the number both codes of an XLIFF pair carry
        } else if (stored == nullptr || !is_number(*stored)) {
          continue;  // a code that carries no number: its pair takes one nobody has
        } else if (!is_open(code->type)) {
          if (is_close(code->type)) closed.push_back(*code->pair_id);
          continue;
        }
      }
      const auto it = numbers_.find(*code->pair_id);
      if (it == numbers_.end()) {
        if (!taken_.insert(std::string(*stored)).second) return false;
        numbers_.emplace(*code->pair_id, std::string(*stored));
      } else if (it->second != *stored) {
        return false;
      }
    }
    // A closing code whose pair does not open in the segment is written as
    // an isolated code, with no `i`.
    for (const Text pair : closed) {
      if (numbers_.find(pair) != numbers_.end()) continue;
      if (std::any_of(paired.begin(), paired.end(),
                      [&](const Code* code) { return *code->pair_id == pair && is_open(code->type); })) {
        return false;
      }
    }
    return !numbers_.empty();
  }

  // The `i` of a code: its pair's number, else a number of its own.
  std::string number(const Code& code) {
    if (code.pair_id) {
      auto it = numbers_.find(*code.pair_id);
      if (it != numbers_.end()) return it->second;
    }
    return claim(std::to_string(code.order));
  }

  std::string claim(std::string candidate) {
    if (taken_.insert(candidate).second) return candidate;
    return fresh();
  }

  // The lowest number nobody uses or may claim, now taken.
  std::string fresh() {
    for (;;) {
      std::string number = std::to_string(next_++);
      if (!taken_.count(number) && !claimable_.count(number)) {
        taken_.insert(number);
        return number;
      }
    }
  }

  // The `x` of a code that carries no number of its own (see
  // tmx_attributes), an XLIFF code named by a word: each such code of the
  // segment, in its order, the lowest number no code may be written with (a
  // TMX code's `x`, an XLIFF code's numeric id, its order). The
  // translation's takes its source code's when tied.
  std::string fresh_x(const Code& code) {
    if (!xs_made_) {
      xs_made_ = true;
      std::unordered_set<std::string> taken;
      std::vector<const Code*> named;
      for (const Code& each : *codes_) {
        if (each.none) continue;
        taken.insert(std::to_string(each.order));
        const Text* own = xliff_id(each);
        const bool tmx = each.original_name && is_tmx_code_name(*each.original_name);
        if (own != nullptr && is_number(*own)) taken.emplace(*own);
        else if (own != nullptr && !own->empty() && tmx) named.push_back(&each);
        if (const Text* x = tmx ? attribute_of(each.attributes, "x") : nullptr; x != nullptr && is_number(*x)) {
          taken.emplace(*x);
        }
      }
      std::int64_t number = 0;
      for (const Code* each : named) {
        while (taken.count(std::to_string(number))) ++number;
        xs_.emplace(each, std::to_string(number++));
      }
    }
    const auto found = xs_.find(&code);
    return found != xs_.end() ? found->second : std::to_string(code.order);
  }

  // Writes the attribute, an `i` or `x` through the segment's record when
  // it has one: the value written is kept there, and one the record holds
  // for the code is written in its stead.
  bool attribute(std::string& out, Text name, Text value) {
    if (record != nullptr && (name == "i" || name == "x")) {
      const bool i = name == "i";
      std::vector<std::string>& written = i ? record->i : record->x;
      const std::vector<std::string>& instead = i ? record->to_i : record->to_x;
      if (written.size() <= at) written.resize(at + 1);
      written[at] = std::string(value);
      if (at < instead.size() && !instead[at].empty()) value = instead[at];
      const std::size_t offset = out.size() + name.size() + 3;  // past ` name="`
      if (!attribute_out(out, name, value)) return false;
      record->places.push_back({offset, out.size() - 1 - offset, at, i});
      return true;
    }
    return attribute_out(out, name, value);
  }

  CodeNumbers* record = nullptr;
  std::size_t at = 0;  // the place of the code being written among the segment's code elements

  static const Text* stored_i(const Code& code) {
    if (!code.original_name || !is_tmx_code_name(*code.original_name)) return nullptr;
    for (const auto& [name, value] : code.attributes) {
      if (name == "i") return &value;
    }
    return nullptr;
  }

 private:
  const std::vector<Code>* codes_;
  std::unordered_map<Text, std::string> numbers_;
  std::unordered_set<std::string> claimable_, taken_;
  std::unordered_map<const Code*, std::string> xs_;  // see fresh_x
  bool xs_made_ = false;
  std::int64_t next_ = 0;
};

Text pair_key(const Code& code) { return code.pair_id && !code.pair_id->empty() ? *code.pair_id : code.id; }

// A code with no content of its own (an XLIFF `g` or `x`, an HTML element,
// a `sub` outside a code) as an empty TMX code of its kind: content made up
// for it would read back as another code. A pair's codes are a `bpt` and an
// `ept`; an open or close code of no pair is an `it`. Its `x` tells a code
// of no pair from another: the numeric id of an XLIFF code (which ties it to
// the same code in the unit's other variants), else its order; a `bpt` keeps
// that id as its `x` too (a TMX `hi` through XLIFF keeps its number).
bool empty_code_out(std::string& out, const Code& code, PairNumbers& numbers) {
  const bool open = is_open(code.type);
  const Text* own = xliff_id(code);
  const std::string x = own != nullptr && is_number(*own) ? std::string(*own) : std::to_string(code.order);
  if ((open || is_close(code.type)) && !code.pair_id) {
    out += "<it";
    if (!attribute_out(out, "pos", open ? "begin" : "end") || !numbers.attribute(out, "x", x) || !kind_out(out, code)) {
      return false;
    }
  } else if (open) {
    out += "<bpt";
    if (!numbers.attribute(out, "i", numbers.number(code)) ||
        (own != nullptr && is_number(*own) && !numbers.attribute(out, "x", *own)) || !kind_out(out, code)) {
      return false;
    }
  } else if (is_close(code.type)) {
    out += "<ept";
    if (!numbers.attribute(out, "i", numbers.number(code))) return false;
  } else {
    out += "<ph";
    if (!numbers.attribute(out, "x", x) || !kind_out(out, code)) return false;
  }
  out += "/>";
  return true;
}

// An opening or closing code whose partner is not in the segment as TMX's
// isolated code: a `bpt` or `ept` would name a pair TMX cannot find. It
// keeps its content, `x` and `type`; a code of another format gets its
// numeric XLIFF id, else its order, as `x` and its kind as `type`, as an
// empty one does.
bool lone_code_out(std::string& out, const Code& code, PairNumbers& numbers) {
  const bool open = is_open(code.type);
  const bool native = code.original_name && is_tmx_code_name(*code.original_name);
  const TextPairList kept = native ? tmx_attributes("it", code.attributes) : TextPairList();
  out += "<it";
  if (!attribute_out(out, "pos", open ? "begin" : "end")) return false;
  for (const auto& [name, value] : kept) {
    if (name == "pos") continue;
    if (!(name == "x" && value.empty() ? numbers.attribute(out, name, numbers.fresh_x(code))
                                       : numbers.attribute(out, name, value))) {
      return false;
    }
  }
  if (!attribute_of(kept, "x")) {
    const Text* own = xliff_id(code);
    if (!numbers.attribute(out, "x", own != nullptr && is_number(*own) ? std::string(*own) : std::to_string(code.order))) {
      return false;
    }
  }
  if (!attribute_of(kept, "type") && !kind_out(out, code)) return false;
  if (!code.original_text) {
    out += "/>";
    return true;
  }
  if (native) return content_out(out, "it", *code.original_text);
  if (!open) {
    out += ">&lt;/tesra&gt;</it>";
    return true;
  }
  out += ">&lt;tesra id=\"";
  if (!text_out(out, pair_key(code))) return false;
  out += "\"&gt;</it>";
  return true;
}

// Marks in `lone`, by part, the opening and closing codes whose partner is
// not in the segment: one of no pair, an opening code with no closing one of
// its pair after it, a closing code with no opening one of its pair before
// it. TMX pairs nothing across segments. False for a pair that closes
// before it opens, which the host refuses.
bool mark_lone_codes(const Segment& segment, const CodeIndex& codes, std::vector<char>& lone) {
  struct Paired {
    Text pair;
    std::size_t part;
    bool open;
  };
  thread_local std::vector<Paired> paired;
  thread_local std::vector<std::size_t> opened;
  paired.clear();
  lone.assign(segment.parts.size(), 0);
  for (std::size_t index = 0; index < segment.parts.size(); ++index) {
    const Part& part = segment.parts[index];
    if (!part.code) continue;
    const Code* code = codes.find(part.value);
    if (code == nullptr || code->none || is_container(code->original_name)) continue;
    if (code->original_name && *code->original_name == "it") continue;
    const bool open = is_open(code->type);
    if (!open && !is_close(code->type)) continue;
    if (code->pair_id) paired.push_back({*code->pair_id, index, open});
    else lone[index] = 1;
  }
  // Each pair on its own, its codes in order.
  std::stable_sort(paired.begin(), paired.end(), [](const Paired& a, const Paired& b) { return a.pair < b.pair; });
  for (std::size_t first = 0; first < paired.size();) {
    std::size_t last = first;
    opened.clear();
    bool closed = false;  // a code closed the pair with nothing open
    for (; last < paired.size() && paired[last].pair == paired[first].pair; ++last) {
      if (paired[last].open) {
        if (closed) return false;  // the pair closes before it opens: the host refuses it
        opened.push_back(paired[last].part);
      } else if (!opened.empty()) {
        opened.pop_back();
      } else {
        lone[paired[last].part] = 1;
        closed = true;
      }
    }
    for (const std::size_t part : opened) lone[part] = 1;
    first = last;
  }
  return true;
}

// One code element that is not a container boundary.
bool tmx_code_out(std::string& out, const Code& code, PairNumbers& numbers, bool lone) {
  const bool isolated = code.original_name && *code.original_name == "it";
  if (lone) return lone_code_out(out, code, numbers);
  // TMX's isolated tag begins or ends something: a standalone one is a ph.
  if (code.original_name && is_tmx_code_name(*code.original_name) &&
      !(isolated && !is_open(code.type) && !is_close(code.type))) {
    const Text name = *code.original_name;
    TextPairList attributes = tmx_attributes(name, code.attributes);
    if (isolated) {
      const Text pos = is_open(code.type) ? "begin" : "end";
      if (Text* stored = const_cast<Text*>(attribute_of(attributes, "pos"))) *stored = pos;
      else attributes.emplace_back("pos", pos);
    }
    const bool paired = name == "bpt" || name == "ept";
    if (paired && !attribute_of(attributes, "i")) attributes.insert(attributes.begin(), {"i", ""});
    out += '<';
    out.append(name);
    for (const auto& [attribute, value] : attributes) {
      if (!plain_name(attribute)) return false;
      if (attribute == "i" && paired) {
        const std::string number =
            code.pair_id || value.empty() ? numbers.number(code) : numbers.claim(std::string(value));
        if (!numbers.attribute(out, attribute, number)) return false;
      } else if (attribute == "x" && value.empty()) {
        if (!numbers.attribute(out, attribute, numbers.fresh_x(code))) return false;
      } else if (!numbers.attribute(out, attribute, value)) {
        return false;
      }
    }
    if (!code.original_text) {
      out += "/>";
      return true;
    }
    static constexpr Text kTmxSubAttributes[] = {"datatype", "type"};
    return code_content_out(out, name, code, kTmxSubAttributes, kTmxSubKind);
  }
  if (!code.original_text) return empty_code_out(out, code, numbers);
  if (is_open(code.type)) {
    out += "<bpt";
    if (!numbers.attribute(out, "i", numbers.number(code)) || !kind_out(out, code)) return false;
    out += ">&lt;tesra id=\"";
    if (!text_out(out, pair_key(code))) return false;
    out += "\"&gt;</bpt>";
    return true;
  }
  if (is_close(code.type)) {
    out += "<ept";
    if (!numbers.attribute(out, "i", numbers.number(code))) return false;
    out += ">&lt;/tesra&gt;</ept>";
    return true;
  }
  out += "<ph";
  if (!numbers.attribute(out, "x", std::to_string(code.order)) || !kind_out(out, code)) return false;
  out += ">&lt;tesra id=\"";
  if (!text_out(out, code.id)) return false;
  out += "\"/&gt;</ph>";
  return true;
}

// An element that closes itself when nothing was written inside it (an
// empty text run counts as content).
struct OpenElement {
  Text name;
  Text key;  // the pair key of a container
  bool content = false;
};

void close_element(std::string& out, OpenElement& element) {
  if (element.content) {
    out += "</";
    out.append(element.name);
    out += '>';
  } else {
    out.pop_back();  // the start tag's ">"
    out += "/>";
  }
}

// The `seg` of a text with parts; `record`, when given, keeps the `i` and
// `x` of its code elements and gives those to write in their stead.
bool tmx_seg_out(std::string& out, Text text, const Segment& segment, CodeNumbers* record = nullptr) {
  const CodeIndex codes(segment.tag_map);
  const Choice choice = choose_parts(text, segment, codes);
  if (choice == Choice::host) return false;
  if (choice == Choice::text_alone) {
    out += "<seg>";
    if (!text_out(out, text)) return false;
    out += "</seg>";
    return true;
  }
  PairNumbers numbers(segment.tag_map);
  numbers.record = record;
  thread_local std::vector<char> lone;
  if (!mark_lone_codes(segment, codes, lone)) return false;
  std::vector<OpenElement> open;
  open.push_back({"seg", {}, false});
  out += "<seg>";
  bool pending = false;  // text runs since the last code
  for (const Part& part : segment.parts) {
    if (!part.code) {
      if (!text_out(out, part.value)) return false;
      pending = true;
      continue;
    }
    const Code* code = codes.find(part.value);
    if (code == nullptr || code->none) return false;  // the host reports the missing code
    if (pending) open.back().content = true;
    pending = false;
    if (is_container(code->original_name) && is_open(code->type)) {
      open.back().content = true;
      out += '<';
      out.append(*code->original_name);
      if (!attributes_out(out, tmx_attributes(*code->original_name, code->attributes))) return false;
      out += '>';
      open.push_back({*code->original_name, pair_key(*code), false});
    } else if (is_container(code->original_name) && is_close(code->type)) {
      if (open.size() == 1 || open.back().key != pair_key(*code)) return false;  // not nested
      close_element(out, open.back());
      open.pop_back();
    } else {
      open.back().content = true;
      if (!tmx_code_out(out, *code, numbers, lone[static_cast<std::size_t>(&part - segment.parts.data())] != 0)) {
        return false;
      }
      ++numbers.at;
    }
  }
  if (pending) open.back().content = true;
  if (open.size() != 1) return false;  // a container left open
  close_element(out, open.back());
  if (record != nullptr) {
    record->i.resize(numbers.at);
    record->x.resize(numbers.at);
  }
  return true;
}

constexpr Text kTuIndent = "\n    ";
constexpr Text kTuChildIndent = "\n      ";
constexpr Text kSegIndent = "\n        ";

bool prop_out(std::string& out, Text indent, Text type, Text value) {
  out.append(indent);
  out += "<prop";
  if (!attribute_out(out, "type", type)) return false;
  out += '>';
  if (!text_out(out, value)) return false;
  out += "</prop>";
  return true;
}

bool note_out(std::string& out, Text indent, Text value) {
  out.append(indent);
  out += "<note>";
  if (!text_out(out, value)) return false;
  out += "</note>";
  return true;
}

constexpr Text kPropertyPrefix = "property.";

// The type each "property." extension is written with: the type kept
// beside it under "property_type." when there is one, else its key's suffix.
class PropertyTypes {
 public:
  template <class Pairs, class Key, class Value>
  PropertyTypes(const Pairs& extensions, Key key_of, Value value_of) {
    for (const auto& extension : extensions) {
      const Text key = key_of(extension);
      if (key.starts_with(kPropertyTypePrefix)) records_.emplace(key.substr(kPropertyTypePrefix.size()), value_of(extension));
    }
  }
  Text type_of(Text suffix) const {
    if (records_.empty()) return suffix;
    const auto it = records_.find(suffix);
    return it == records_.end() ? suffix : it->second;
  }
  bool has(Text suffix) const { return records_.count(suffix) != 0; }

 private:
  std::unordered_map<Text, Text> records_;  // the first of repeated keys, as a dict keeps one
};

PropertyTypes property_types(const std::vector<Extension>& extensions) {
  return PropertyTypes(extensions, [](const Extension& e) { return e.key; }, [](const Extension& e) { return e.value; });
}

// The "property." extensions with a value, under the type each was read
// with; false when one is not text (the host reports it).
bool extension_props_out(std::string& out, Text indent, const std::vector<Extension>& extensions) {
  const PropertyTypes types = property_types(extensions);
  for (const Extension& extension : extensions) {
    if (extension.kind != Extension::Kind::text) return false;
    if (extension.key.starts_with(kPropertyPrefix) && !extension.value.empty() &&
        !prop_out(out, indent, types.type_of(extension.key.substr(kPropertyPrefix.size())), extension.value)) {
      return false;
    }
  }
  return true;
}

// Which of a list's comments an element takes: all of them, or, where a
// unit's translation has a tuv of its own, the unit's (on the tu) or the
// translation's (on its tuv).
enum class Notes : std::uint8_t { all, unit, translation };

bool takes(Notes notes, const Comment& comment) {
  return notes == Notes::all || comment.on_target == (notes == Notes::translation);
}

// The notes; a comment read from a prop goes back as one, with the props.
bool notes_out(std::string& out, Text indent, const std::vector<Comment>& comments, Notes notes = Notes::all) {
  for (const Comment& comment : comments) {
    if (!comment.property_type && !comment.context.empty() && takes(notes, comment) &&
        !note_out(out, indent, comment.context)) {
      return false;
    }
  }
  return true;
}

bool comment_props_out(std::string& out, Text indent, const std::vector<Comment>& comments,
                       Notes notes = Notes::all) {
  for (const Comment& comment : comments) {
    if (comment.property_type && !comment.context.empty() && takes(notes, comment) &&
        !prop_out(out, indent, *comment.property_type, comment.context)) {
      return false;
    }
  }
  return true;
}

// What the host's ``str.strip().lower()`` makes of a kept status word, for
// one of ASCII letters and XML's white space; nullopt for any other (the
// host judges it).
std::optional<std::string> status_word_key(Text word) {
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r')) return std::nullopt;
  }
  constexpr Text kSpace = " \t\n\r";
  const std::size_t a = word.find_first_not_of(kSpace);
  if (a == Text::npos) return std::string();
  std::string key(word.substr(a, word.find_last_not_of(kSpace) - a + 1));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::vector<const Code*> written_codes(Text text, const Segment& segment);
// Whether the target's parts refer to codes under the keys the source's do,
// in the same order.
bool same_code_parts(const Segment& source, const Segment& target) {
  auto s = source.parts.begin(), t = target.parts.begin();
  for (;;) {
    while (s != source.parts.end() && !s->code) ++s;
    while (t != target.parts.end() && !t->code) ++t;
    if (s == source.parts.end() || t == target.parts.end()) return s == source.parts.end() && t == target.parts.end();
    if (s->value != t->value) return false;
    ++s, ++t;
  }
}

// Whether a translation's codes are the source's own where they stand (its
// tag map the source's, code for code, and its parts refer to them in the
// same order), or either has none: then its codes number as the source's
// do. Otherwise each is numbered as the source code it stands for.
bool numbers_as_source(const Segment& source, const Segment& target) {
  if (target.parts.empty() || source.parts.empty() || target.tag_map.empty() || source.tag_map.empty()) return true;
  if (source.tag_map.size() != target.tag_map.size()) return false;
  for (std::size_t k = 0; k < source.tag_map.size(); ++k) {
    const Code &s = source.tag_map[k], &t = target.tag_map[k];
    if (s.key != t.key || s.none != t.none || s.id != t.id || s.pair_id != t.pair_id || s.order != t.order ||
        s.original_name != t.original_name || s.original_text != t.original_text || s.attributes != t.attributes) {
      return false;
    }
  }
  return same_code_parts(source, target);
}

constexpr std::size_t kNoCode = static_cast<std::size_t>(-1);
std::vector<std::size_t> matched_sources(const std::vector<const Code*>& sources,
                                         const std::vector<const Code*>& targets);

// The lowest number that none of `sets` holds.
std::string fresh_number(std::int64_t& counter, std::initializer_list<const std::unordered_set<std::string>*> sets) {
  for (;; ++counter) {
    std::string number = std::to_string(counter);
    if (std::none_of(sets.begin(), sets.end(), [&](const auto* set) { return set->count(number) != 0; })) return number;
  }
}

// The `seg` of a translation whose codes are numbered as the source codes
// they stand for, as TMX and XLIFF name them (`x`, an XLIFF id, `i`), else
// as the model does (a code of the same id and role): a reader ties a
// translation's codes to the source's by these numbers alone. Any other
// code keeps its own numbers where no source code has them, else takes a
// number nobody has.
bool tied_seg_out(std::string& out, Text source_text, const Segment& source, const CodeNumbers& from, Text text,
                  const Segment& target) {
  std::string scratch;
  CodeNumbers to;
  if (!tmx_seg_out(scratch, text, target, &to)) return false;
  const auto elements = [](Text written, const Segment& segment) {
    std::vector<const Code*> codes = written_codes(written, segment);
    std::erase_if(codes, [](const Code* code) { return is_container(code->original_name); });
    return codes;
  };
  const std::vector<const Code*> sources = elements(source_text, source), targets = elements(text, target);
  if (sources.size() != from.i.size() || targets.size() != to.i.size()) return false;
  std::vector<std::size_t> matched = matched_sources(sources, targets);
  std::vector<bool> used(sources.size(), false);
  for (const std::size_t p : matched) {
    if (p != kNoCode) used[p] = true;
  }
  std::unordered_map<std::string, std::string> numbers;  // a translation's own i -> the source pair's
  std::vector<bool> tied(targets.size(), false);
  to.to_i.assign(targets.size(), {});
  to.to_x.assign(targets.size(), {});
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::size_t p = matched[t];
    if (p == kNoCode) {
      for (std::size_t q = 0; q < sources.size(); ++q) {
        if (!used[q] && sources[q]->id == targets[t]->id && code_role(*sources[q]) == code_role(*targets[t])) {
          used[q] = true;
          p = q;
          break;
        }
      }
    }
    if (p == kNoCode) continue;
    if (!to.x[t].empty() && !from.x[p].empty()) {
      to.to_x[t] = from.x[p];
      tied[t] = true;
    }
    if (!to.i[t].empty() && !from.i[p].empty()) numbers.emplace(to.i[t], from.i[p]);
  }
  // Any other: its own number while no source code has it and it names
  // nothing else, else the lowest number no code has.
  const auto renumber = [&](const std::vector<std::string>& written, std::vector<std::string>& instead,
                            const std::vector<std::string>& source_numbers, bool by_value) {
    std::unordered_set<std::string> reserved, given, own;
    for (const std::string& number : source_numbers) {
      if (!number.empty()) reserved.insert(number);
    }
    for (const std::string& number : written) {
      if (!number.empty()) own.insert(number);
    }
    if (by_value) {
      for (const auto& [from_number, to_number] : numbers) given.insert(to_number);
    } else {
      for (std::size_t t = 0; t < written.size(); ++t) {
        if (tied[t]) given.insert(instead[t]);
      }
    }
    std::int64_t counter = 0;
    for (std::size_t t = 0; t < written.size(); ++t) {
      const std::string& value = written[t];
      if (value.empty() || (!by_value && tied[t])) continue;
      if (by_value) {
        if (const auto known = numbers.find(value); known != numbers.end()) {
          instead[t] = known->second;
          continue;
        }
      }
      std::string number = reserved.count(value) || given.count(value) ? fresh_number(counter, {&reserved, &given, &own})
                                                                        : value;
      given.insert(number);
      if (by_value) numbers.emplace(value, number);
      instead[t] = std::move(number);
    }
  };
  renumber(to.i, to.to_i, from.i, true);
  renumber(to.x, to.to_x, from.x, false);
  // The segment as written, each number put in its place.
  std::size_t copied = 0;
  for (const CodeNumbers::Written& place : to.places) {
    const std::string& value = place.i ? to.to_i[place.code] : to.to_x[place.code];
    if (value.empty()) continue;
    out.append(scratch, copied, place.offset - copied);
    if (!append_xml_escaped(out, value, XmlEscape::attribute)) return false;
    copied = place.offset + place.length;
  }
  out.append(scratch, copied);
  return true;
}

// Whether two of `targets` with a text are one language spelt twice (the
// same tag once modifiers and the registry's aliases are taken).
bool spells_a_language_twice(const std::vector<Target>& targets) {
  if (targets.size() < 2) return false;
  // The preferred tag of each locale met, as a document's units repeat
  // their locales.
  thread_local std::unordered_map<std::string, std::string> preferred;
  if (preferred.size() > 4096) preferred.clear();
  std::unordered_set<std::string_view> seen;
  for (const Target& target : targets) {
    if (!target.text) continue;
    auto found = preferred.find(std::string(target.locale));
    if (found == preferred.end()) found = preferred.emplace(target.locale, preferred_locale_tag(target.locale)).first;
    if (!seen.insert(found->second).second) return true;
  }
  return false;
}

// A variant's `tuv`; a translation's with the source's text and segment,
// whose codes its own stand for.
struct SourceOf {
  Text text;
  const Segment* segment = nullptr;
  const CodeNumbers* numbers = nullptr;  // the `i` and `x` its codes were written with
};

bool tuv_out(std::string& out, Text locale, Text text, const Segment& segment, SourceOf source = {},
             const std::vector<Extension>& extensions = {}, const std::vector<Comment>& comments = {},
             Notes notes = Notes::all, CodeNumbers* record = nullptr) {
  out.append(kTuChildIndent);
  out += "<tuv";
  std::string tag;
  if (!attribute_out(out, "xml:lang", bcp47_locale_tag(locale, tag))) return false;
  out += '>';
  if (!extension_props_out(out, kSegIndent, extensions) || !comment_props_out(out, kSegIndent, comments, notes) ||
      !notes_out(out, kSegIndent, comments, notes)) {
    return false;
  }
  out.append(kSegIndent);
  if (segment.parts.empty()) {
    out += "<seg>";
    if (!text_out(out, text)) return false;
    out += "</seg>";
  } else if (source.numbers != nullptr && !numbers_as_source(*source.segment, segment)) {
    if (!tied_seg_out(out, source.text, *source.segment, *source.numbers, text, segment)) return false;
  } else if (!tmx_seg_out(out, text, segment, record)) {
    return false;
  }
  out.append(kTuChildIndent);
  out += "</tuv>";
  return true;
}

bool truthy(const std::optional<Text>& text) { return text && !text->empty(); }

bool prop_out(std::string& out, Text type, Text value) { return prop_out(out, kTuChildIndent, type, value); }

bool render_tmx_unit_into(const Unit& unit, const Document& document, std::string& out) {
  // Attributes: tuid, creationdate, changedate, creationid, changeid, usagecount.
  out.append(kTuIndent);
  out += "<tu";
  if (const Extension* own = unit.extension("unit_id")) {
    if (own->kind != Extension::Kind::text) return false;
    // A segment of an XLIFF 2 unit keeps the id it was read under: the
    // unit's id alone would read back as a repeat of another segment's.
    const Extension* segment = unit.extension("segment_id");
    if (segment != nullptr && segment->kind == Extension::Kind::other) return false;
    if (segment != nullptr && segment->kind == Extension::Kind::text && !segment->value.empty()) {
      if (!attribute_out(out, "tuid", segment_unit_id(own->value, segment->value))) return false;
    } else if (!own->value.empty() && !attribute_out(out, "tuid", own->value)) {
      return false;
    }
  } else if (!attribute_out(out, "tuid", unit.key)) {
    return false;
  }
  if (truthy(unit.created) && !attribute_out(out, "creationdate", *unit.created)) return false;
  if (truthy(unit.updated) && !attribute_out(out, "changedate", *unit.updated)) return false;
  std::optional<Text> creator, project, system;
  for (const Comment& comment : unit.comments) {
    if (!creator && truthy(comment.creator_id)) creator = comment.creator_id;
    if (!project && truthy(comment.project)) project = comment.project;
    if (!system && truthy(comment.system)) system = comment.system;
  }
  if (creator && !attribute_out(out, "creationid", *creator)) return false;
  if (unit.change_id_kind == Extension::Kind::other) return false;
  if (unit.change_id_kind == Extension::Kind::text && !unit.change_id.empty() &&
      !attribute_out(out, "changeid", unit.change_id)) {
    return false;
  }
  if (unit.usage_count && !attribute_out(out, "usagecount", std::to_string(*unit.usage_count))) return false;
  if (truthy(unit.last_used) && !attribute_out(out, "lastusagedate", *unit.last_used)) return false;
  out += '>';
  // Properties: the status, the adjacent contexts, the comments' origin and
  // context key, the domain, the "property." extensions, then the comments read from
  // props; each only when its value is not empty, a field's under the type
  // it was read with.
  const PropertyTypes types = property_types(unit.extensions);
  std::optional<Text> status;
  if (unit.status != kStatusUnknown) status = *status_name(unit.status);
  if (const Extension* kept = unit.extension(kStatusValueKey); kept && kept->kind == Extension::Kind::text) {
    const std::optional<std::string> word = status_word_key(kept->value);
    if (!word) return false;
    const Text meant = map_tmx_status_value(*word);
    if (meant == (unit.status == kStatusUnknown ? Text("unknown") : *status_name(unit.status))) status = kept->value;
  }
  if (status && !prop_out(out, types.type_of(kTmxFieldTypes[0]), *status)) return false;
  const std::pair<const std::optional<Context>*, std::size_t> contexts[] = {
      {&unit.previous_context, 1}, {&unit.next_context, 4}};
  for (const auto& [context, first] : contexts) {
    if (!*context) continue;
    const std::optional<Text>* slots[] = {&(*context)->unit_id, &(*context)->source, &(*context)->target};
    for (std::size_t slot = 0; slot < 3; ++slot) {
      if (truthy(*slots[slot]) && !prop_out(out, types.type_of(kTmxFieldTypes[first + slot]), **slots[slot])) {
        return false;
      }
    }
  }
  if (project && !prop_out(out, types.type_of("x-project"), *project)) return false;
  if (system && !prop_out(out, types.type_of("x-system"), *system)) return false;
  if (types.has("x-context")) {
    // Written only where it was read: the comments of other formats hold keys of their own.
    for (const Comment& comment : unit.comments) {
      if (!truthy(comment.context_key)) continue;
      if (!prop_out(out, types.type_of("x-context"), *comment.context_key)) return false;
      break;
    }
  }
  if (const Extension* domain = unit.extension("domain")) {
    if (domain->kind != Extension::Kind::text) return false;
    if (!domain->value.empty() && !prop_out(out, types.type_of(kTmxFieldTypes[10]), domain->value)) return false;
  }
  // A unit's one translation held in its own fields has a tuv of its own,
  // which takes that translation's notes.
  const bool selected = document.target_locale && unit.target;
  const Notes own = selected ? Notes::unit : Notes::all;
  if (!extension_props_out(out, kTuChildIndent, unit.extensions) ||
      !comment_props_out(out, kTuChildIndent, unit.comments, own) ||
      !notes_out(out, kTuChildIndent, unit.comments, own)) {
    return false;
  }
  // Two translations of one language (sr@latin and sr-Latn) are written as
  // one xml:lang: the host keeps one or refuses the unit.
  if (spells_a_language_twice(unit.targets)) return false;
  // Variants: the source, the selected target, then every target with a text.
  // The numbers the source's codes are written with, kept where a
  // translation's codes are numbered as the ones they stand for.
  bool tied = selected && !numbers_as_source(unit.source_segment, unit.target_segment);
  for (const Target& target : unit.targets) {
    tied = tied || (target.text && !numbers_as_source(unit.source_segment, target.segment));
  }
  CodeNumbers numbers;
  if (!tuv_out(out, locale_or_undetermined(document.source_locale), unit.source, unit.source_segment, {}, {}, {},
               Notes::all, tied ? &numbers : nullptr)) {
    return false;
  }
  const SourceOf source{unit.source, &unit.source_segment, tied ? &numbers : nullptr};
  if (selected && !tuv_out(out, *document.target_locale, *unit.target, unit.target_segment, source, {},
                           unit.comments, Notes::translation)) {
    return false;
  }
  for (const Target& target : unit.targets) {
    if (target.text &&
        !tuv_out(out, target.locale, *target.text, target.segment, source, target.extensions, target.comments)) {
      return false;
    }
  }
  out.append(kTuIndent);
  out += "</tu>";
  return true;
}

// ------------------------------------------------------------------ XLIFF

constexpr Text kUnitIndent = "\n      ";
constexpr Text kUnitChildIndent = "\n        ";

std::optional<Text> xliff_state(StatusCode status) {
  switch (status) {
    case 4: return Text("final");               // approved
    case 3: return Text("signed-off");          // reviewed
    case 2: return Text("translated");
    case 0: return Text("new");
    case 1: return Text("needs-review-translation");  // draft: to be reviewed before use
    case 5: return Text("needs-translation");  // rejected
    default: return std::nullopt;
  }
}

Text xliff_code_name(Text type) { return is_open(type) ? "bx" : is_close(type) ? "ex" : "x"; }

const Text* code_attribute(const Code& code, Text name) {
  for (const auto& [attribute, value] : code.attributes) {
    if (attribute == name) return &value;
  }
  return nullptr;
}

// The id and pair a code is written under in XLIFF.
struct CodeName {
  Text id;
  std::optional<Text> pair_id;
};

// A TMX code names which code it is across a unit's variants: by `x` on any
// of its codes, by `i` on the `bpt` and `ept` of a pair (an XLIFF code by its
// id: see xliff_id). Its kind, `x`, `i` and XLIFF id (empty where it has
// none; all empty for a code of another format).
struct TmxNames {
  int role = 0;
  Text x, i, id;
  bool empty() const { return x.empty() && i.empty() && id.empty(); }
  bool operator==(const TmxNames& other) const {
    return (empty() && other.empty()) || (role == other.role && x == other.x && i == other.i && id == other.id);
  }
};

TmxNames tmx_names_of(const Code& code) {
  TmxNames names;
  if (!code.original_name) return names;
  const Text name = *code.original_name;
  const bool pair = name == "bpt" || name == "ept";
  const bool tmx = pair || name == "it" || name == "ph" || name == "ut" || name == "hi";
  const Text* id = xliff_id(code);
  if (!tmx && id == nullptr) return names;
  names.role = code_role(code);
  if (tmx) {
    if (const Text* x = code_attribute(code, "x")) names.x = *x;
    if (const Text* i = code_attribute(code, "i"); i && pair) names.i = *i;
  }
  if (id != nullptr) names.id = *id;
  return names;
}

// The keys a code is known by across a unit's variants, `x` first: a pair's
// `i` ties its ends within one segment only (tools number it per segment).
std::vector<std::string> tmx_names(const Code& code) {
  static constexpr Text kRoles[] = {"standalone", "open", "close"};
  const TmxNames names = tmx_names_of(code);
  std::vector<std::string> keys;
  for (const auto& [attribute, value] : {std::pair<char, Text>{'x', names.x}, std::pair<char, Text>{'d', names.id}}) {
    if (value.empty()) continue;
    std::string key(1, attribute);
    key += '\0';
    key.append(kRoles[names.role]);
    key += '\0';
    key.append(value);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Whether a code is named across a unit's variants (by `x` or an XLIFF id).
bool named_across(const Code& code) {
  const TmxNames names = tmx_names_of(code);
  return !names.x.empty() || !names.id.empty();
}

// Whether a code of the segment is a TMX code or named as XLIFF names codes:
// one its translation's codes are told from by name or content.
bool has_tmx_names(const Segment& segment) {
  return std::any_of(segment.tag_map.begin(), segment.tag_map.end(), [](const Code& code) {
    return !code.none && ((code.original_name && is_tmx_code_name(*code.original_name)) || xliff_id(code) != nullptr);
  });
}


// Entries handed out first to last, skipping those already taken. What is
// taken stays taken, so the cursor only moves on.
template <class Entry>
struct Queue {
  std::vector<Entry> entries;
  std::size_t at = 0;
};

template <class Entry, class IsTaken, class Take>
std::optional<Entry> first_free(Queue<Entry>& queue, IsTaken is_taken, Take take) {
  while (queue.at < queue.entries.size() && is_taken(queue.entries[queue.at])) ++queue.at;
  if (queue.at == queue.entries.size()) return std::nullopt;
  const Entry entry = queue.entries[queue.at++];
  take(entry);
  return entry;
}

// What tells a code across a unit's variants: its keys (tmx_names), the
// first of them with its content as its name, its role, element and content
// (none of these for a code of another format: its model id tells it), and a
// TMX pair's `i`.
struct CodeIdentity {
  std::vector<std::string> keys;
  std::string named;    // empty when nothing names it
  std::string content;  // empty when its content counts for nothing
  bool has_content = false;
  int role = 0;
  Text i;  // a pair's `i`, on either end
  Text number() const { return role == 1 ? i : Text(); }
};

void append_content(std::string& key, const Code& code) {
  key += '\0';
  if (code.original_text) {
    key += '1';
    key.append(*code.original_text);
  } else {
    key += '0';
  }
}

CodeIdentity code_identity(const Code& code) {
  CodeIdentity identity;
  identity.keys = tmx_names(code);
  const TmxNames names = tmx_names_of(code);
  identity.role = names.role;
  identity.i = names.i;
  const bool tmx = code.original_name && is_tmx_code_name(*code.original_name);
  if (!tmx && identity.keys.empty()) return identity;
  identity.has_content = code.original_text && !code.original_text->empty();
  identity.content = std::to_string(code_role(code));
  identity.content += '\0';
  identity.content.append(*code.original_name);
  append_content(identity.content, code);
  if (!identity.keys.empty()) {
    identity.named = identity.keys.front();
    append_content(identity.named, code);
  }
  return identity;
}

// The keys a code's value is looked up by beside codes of another format:
// its names, and a TMX pair's `i`.
std::vector<std::string> valued_keys(const CodeIdentity& identity) {
  static constexpr Text kRoles[] = {"standalone", "open", "close"};
  std::vector<std::string> keys = identity.keys;
  if (!identity.i.empty()) {
    std::string key = "i";
    key += '\0';
    key.append(kRoles[identity.role]);
    key += '\0';
    key.append(identity.i);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Each closing code of `codes` (one segment's) whose opening code of the same
// pair stands before it, by place: its opening code's place.
std::unordered_map<std::size_t, std::size_t> pair_partners(const std::vector<const Code*>& codes) {
  std::unordered_map<Text, std::size_t> opened;
  std::unordered_map<std::size_t, std::size_t> partners;
  for (std::size_t at = 0; at < codes.size(); ++at) {
    const Code& code = *codes[at];
    const int role = code_role(code);
    if (role == 0 || !code.pair_id) continue;
    if (role == 1) {
      opened.emplace(*code.pair_id, at);
    } else if (const auto start = opened.find(*code.pair_id); start != opened.end()) {
      partners.emplace(at, start->second);
      opened.erase(start);
    }
  }
  return partners;
}

// The source code (by position) each target code stands for: the source code
// of its name (`x`, an XLIFF id) where their contents agree; else the source
// code of its role, element and content, the k-th copy the k-th of those
// left, unless its name (with no content to say otherwise) tells it is
// another code (among codes of one content a pair's `i` picks the source
// pair of its number first: a file numbering pairs per segment makes codes of
// one content alike, so only one numbering them across its variants, an
// empty `bpt` of a link, is told apart by it); else the source code of its
// name, as its file says, and a pair's start placed by nothing else the
// source pair's of its `i`; the end of a pair named by nothing of its own (a
// TMX `ept`) as the end of its start's code; last, a code named by an
// attribute no source code is named by as the source code its value names.
// kNoCode where nothing says.
std::vector<std::size_t> matched_sources(const std::vector<const Code*>& sources,
                                         const std::vector<const Code*>& targets) {
  using Index = std::unordered_map<std::string, Queue<std::size_t>>;
  std::vector<std::size_t> matched(targets.size(), kNoCode);
  std::vector<CodeIdentity> source_ids;
  source_ids.reserve(sources.size());
  bool counts = false;
  for (const Code* code : sources) {
    source_ids.push_back(code_identity(*code));
    counts = counts || !source_ids.back().content.empty();
  }
  if (!counts) return matched;
  Index by_name;
  for (std::size_t p = 0; p < sources.size(); ++p) {
    if (!source_ids[p].named.empty()) by_name[source_ids[p].named].entries.push_back(p);
  }
  std::vector<bool> used(sources.size(), false);
  const auto take_from = [&](Queue<std::size_t>& queue) {
    const auto p = first_free(queue, [&](std::size_t q) { return bool(used[q]); }, [&](std::size_t q) { used[q] = true; });
    return p ? *p : kNoCode;
  };
  const auto take = [&](Index& index, const std::string& key) {
    const auto found = index.find(key);
    return found == index.end() ? kNoCode : take_from(found->second);
  };
  std::vector<CodeIdentity> target_ids;
  target_ids.reserve(targets.size());
  for (const Code* code : targets) target_ids.push_back(code_identity(*code));
  std::unordered_map<std::size_t, std::size_t> ends = pair_partners(targets);
  std::erase_if(ends, [&](const auto& end) { return !target_ids[end.first].named.empty(); });
  bool left = false;  // a code its name does not place, other than a pair's end
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (!target_ids[t].named.empty()) matched[t] = take(by_name, target_ids[t].named);
    left = left || (matched[t] == kNoCode && !ends.count(t));
  }
  if (left) {
    Index by_content, alone, by_number;
    std::unordered_map<std::string, std::size_t> numbered;  // a source pair's start by its content and number
    for (std::size_t p = 0; p < sources.size(); ++p) {
      const CodeIdentity& identity = source_ids[p];
      if (!identity.named.empty()) alone[identity.keys.front()].entries.push_back(p);
      if (!identity.content.empty()) by_content[identity.content].entries.push_back(p);
      if (const Text number = identity.number(); !number.empty()) {
        by_number[std::string(number)].entries.push_back(p);
        if (!identity.content.empty()) numbered.emplace(identity.content + '\0' + std::string(number), p);
      }
    }
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const CodeIdentity& identity = target_ids[t];
      if (matched[t] != kNoCode || ends.count(t) || identity.content.empty() ||
          !(identity.named.empty() || identity.has_content)) {
        continue;
      }
      if (const Text number = identity.number(); !number.empty()) {
        const auto found = numbered.find(identity.content + '\0' + std::string(number));
        if (found != numbered.end() && !used[found->second]) {
          used[found->second] = true;
          matched[t] = found->second;
          continue;
        }
      }
      matched[t] = take(by_content, identity.content);
    }
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (matched[t] == kNoCode && !target_ids[t].named.empty()) matched[t] = take(alone, target_ids[t].keys.front());
    }
    // A pair nothing else places (its start's content none of the source's):
    // the source pair of its number, as its file numbers it.
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (const Text number = target_ids[t].number(); matched[t] == kNoCode && !number.empty() && !ends.count(t)) {
        matched[t] = take(by_number, std::string(number));
      }
    }
  }
  if (!ends.empty()) {
    std::unordered_map<std::size_t, std::size_t> source_ends;  // a source start -> its end
    for (const auto& [end, start] : pair_partners(sources)) source_ends.emplace(start, end);
    // In the targets' order, as the ends were met.
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const auto end = ends.find(t);
      if (end == ends.end() || matched[end->second] == kNoCode) continue;
      const auto source_end = source_ends.find(matched[end->second]);
      if (source_end != source_ends.end() && !used[source_end->second]) {
        used[source_end->second] = true;
        matched[t] = source_end->second;
      }
    }
  }
  if (std::find(matched.begin(), matched.end(), kNoCode) == matched.end()) return matched;
  // Target codes named by an attribute no source code is named by (a
  // translation of another format beside the source's codes: TMX's `x`, or
  // a pair's `i`, against XLIFF ids): the source code of their role the same
  // value names. A key without its attribute letter is its role and value.
  std::vector<std::vector<std::string>> source_values;
  source_values.reserve(sources.size());
  std::unordered_set<char> named_by;
  for (const CodeIdentity& identity : source_ids) {
    source_values.push_back(valued_keys(identity));
    for (const std::string& key : source_values.back()) named_by.insert(key[0]);
  }
  Index valued;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (matched[t] != kNoCode) continue;
    for (const std::string& key : valued_keys(target_ids[t])) {
      if (named_by.count(key[0])) continue;
      if (valued.empty()) {
        for (std::size_t p = 0; p < sources.size(); ++p) {
          for (const std::string& name : source_values[p]) valued[name.substr(2)].entries.push_back(p);
        }
      }
      const auto found = valued.find(key.substr(2));
      if (found != valued.end()) matched[t] = take_from(found->second);
      if (matched[t] != kNoCode) break;
    }
  }
  return matched;
}

// The first `prefix` and number from `counter` on that is not taken, now taken.
Text fresh_name(Text prefix, std::unordered_set<Text>& taken, std::int64_t& counter, std::deque<std::string>& storage) {
  for (;; ++counter) {
    std::string name = std::string(prefix) + std::to_string(counter);
    if (taken.count(name)) continue;
    const Text kept = storage.emplace_back(std::move(name));
    taken.insert(kept);
    return kept;
  }
}

// Whether the target's tag map is the source's, code for code (the same key,
// id, pair and names), and its parts refer to them in the same order: then
// each code the target writes stands where its source code does, told
// without looking the codes up.
bool same_codes(const Segment& source, const Segment& target) {
  if (source.tag_map.size() != target.tag_map.size()) return false;
  for (std::size_t k = 0; k < source.tag_map.size(); ++k) {
    const Code &s = source.tag_map[k], &t = target.tag_map[k];
    if (s.key != t.key || s.none != t.none || s.id != t.id || s.pair_id != t.pair_id ||
        s.original_text != t.original_text || !(tmx_names_of(s) == tmx_names_of(t))) {
      return false;
    }
  }
  return same_code_parts(source, target);
}

// The codes a segment's content writes, in order; none when its text is
// written alone.
std::vector<const Code*> written_codes(Text text, const Segment& segment) {
  std::vector<const Code*> written;
  if (segment.parts.empty()) return written;
  const CodeIndex codes(segment.tag_map);
  if (choose_parts(text, segment, codes) != Choice::parts) return written;
  for (const Part& part : segment.parts) {
    if (!part.code) continue;
    const Code* code = codes.find(part.value);
    if (code != nullptr && !code->none) written.push_back(code);
  }
  return written;
}

// The id and pair each of a segment's codes (in written order) is written
// under: a code read from TMX (named by `x` and `i`, not by an XLIFF id)
// under its `x` (any but the closing code of a pair) and its `i` (the pair of a
// `bpt`/`ept`), each once in the segment, for a reader to give them back;
// any other under its own. A code whose id a code before it took (an `x`
// repeated, or its own id another's `x`) takes a fresh one, kept in
// `storage`: XLIFF names each code of a segment once.
bool read_from_tmx(const Code& code) {
  return code.original_name && is_tmx_code_name(*code.original_name) && !has_xliff_id(code.attributes);
}

std::vector<CodeName> own_names(const std::vector<const Code*>& codes, std::deque<std::string>& storage) {
  std::vector<CodeName> names;
  names.reserve(codes.size());
  std::unordered_set<Text> ids;
  std::unordered_map<Text, Text> pairs;  // an i -> the pair it names
  for (const Code* code : codes) {
    CodeName name{code->id, code->pair_id};
    if (read_from_tmx(*code)) {
      const Text* x = attribute_of(code->attributes, "x");
      if (x != nullptr && is_number(*x) && (!is_close(code->type) || !code->pair_id) && ids.insert(*x).second) {
        name.id = *x;
      }
      const Text* i = attribute_of(code->attributes, "i");
      const bool pair = *code->original_name == "bpt" || *code->original_name == "ept";
      if (code->pair_id && pair && i != nullptr && is_number(*i) &&
          pairs.emplace(*i, *code->pair_id).first->second == *code->pair_id) {
        name.pair_id = *i;
      }
    }
    names.push_back(name);
  }
  std::unordered_set<Text> given;
  std::size_t k = 0;
  while (k < names.size() && given.insert(names[k].id).second) ++k;
  if (k == names.size()) return names;
  std::unordered_set<Text> taken;
  for (const CodeName& name : names) taken.insert(name.id);
  std::int64_t counter = 0;
  for (; k < names.size(); ++k) {
    if (!given.insert(names[k].id).second) {
      names[k].id = fresh_name("c", taken, counter, storage);
      given.insert(names[k].id);
    }
  }
  return names;
}

// The id and pair each code of a target is written under: those of the
// source code it stands for, so that a reader pairs them by id as TMX or
// XLIFF named them. A code nothing names takes, in order, a source code's of
// its kind that nothing names; a code left keeps its own id and pair where no
// source code has them, else takes ones no source code has. Empty when no code is
// named as a source code is (each keeps its own, its place among the codes).
std::vector<CodeName> target_code_names(const std::vector<const Code*>& sources,
                                        const std::vector<const Code*>& targets, std::deque<std::string>& storage) {
  std::vector<CodeName> names;
  if (sources.empty() || targets.empty()) return names;
  const std::vector<CodeName> source_names = own_names(sources, storage), target_names = own_names(targets, storage);
  const auto same = [&](std::size_t k) {
    return source_names[k].id == target_names[k].id && source_names[k].pair_id == target_names[k].pair_id &&
           sources[k]->original_text == targets[k]->original_text &&
           tmx_names_of(*sources[k]) == tmx_names_of(*targets[k]);
  };
  std::size_t k = 0;
  while (sources.size() == targets.size() && k < sources.size() && same(k)) ++k;
  if (k == sources.size() && sources.size() == targets.size()) {
    return names;  // each code already stands where its source code does
  }
  // A code nothing names stands for a source code of its kind (its role and
  // element) no code stands for: one of its content first, else the first in
  // order; a closing code, for the partner of the source code its opening one
  // stands for, when that one stands for any.
  std::vector<std::size_t> matched = matched_sources(sources, targets);
  if (std::all_of(matched.begin(), matched.end(), [](std::size_t p) { return p == kNoCode; })) return names;
  std::vector<bool> partnered(sources.size(), false);
  for (const std::size_t p : matched) {
    if (p != kNoCode) partnered[p] = true;
  }
  std::unordered_map<Text, std::size_t> opened;  // a target pair -> the source code its opening code stands for
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const Code& code = *targets[t];
    const std::optional<Text>& target_pair = target_names[t].pair_id;
    if (matched[t] == kNoCode && !named_across(code)) {
      const auto opener = target_pair && code_role(code) == 2 ? opened.find(*target_pair) : opened.end();
      const std::optional<Text>* partner = opener != opened.end() ? &source_names[opener->second].pair_id : nullptr;
      const bool unpaired = partner != nullptr && !*partner;  // its opening code stands for a code of no pair
      std::size_t chosen = kNoCode;
      for (std::size_t p = 0; p < sources.size() && !unpaired; ++p) {
        const Code& source = *sources[p];
        if (partnered[p] || code_role(source) != code_role(code)) continue;
        if (partner != nullptr ? source_names[p].pair_id != *partner : source.original_name != code.original_name) {
          continue;
        }
        if (chosen == kNoCode) chosen = p;
        if (source.original_text == code.original_text) {
          chosen = p;
          break;
        }
      }
      if (chosen != kNoCode) {
        matched[t] = chosen;
        partnered[chosen] = true;
      }
    }
    if (matched[t] != kNoCode && target_pair && code_role(code) == 1) opened.emplace(*target_pair, matched[t]);
  }
  std::unordered_map<Text, std::optional<Text>> pairs;  // a target pair -> the source pair its matched codes stand for
  std::unordered_set<Text> all_ids, all_pairs;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (matched[t] != kNoCode && target_names[t].pair_id) {
      const std::optional<Text>& source_pair = source_names[matched[t]].pair_id;
      if (pairs.emplace(*target_names[t].pair_id, source_pair).second && source_pair) all_pairs.insert(*source_pair);
    }
  }
  for (const CodeName& name : source_names) {
    all_ids.insert(name.id);
    if (name.pair_id) all_pairs.insert(*name.pair_id);
  }
  // A code left keeps its own id and pair where no source code has them, else
  // takes ones no source code has.
  std::int64_t pair_counter = 0, id_counter = 0;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (matched[t] != kNoCode) {
      names.push_back(source_names[matched[t]]);
      continue;
    }
    CodeName name = target_names[t];
    if (name.pair_id) {
      auto known = pairs.find(*name.pair_id);
      if (known == pairs.end()) {
        const Text chosen = all_pairs.count(*name.pair_id) ? fresh_name("p", all_pairs, pair_counter, storage)
                                                           : *name.pair_id;
        all_pairs.insert(chosen);
        known = pairs.emplace(*name.pair_id, chosen).first;
      }
      name.pair_id = known->second;
    }
    if (!all_ids.insert(name.id).second) name.id = fresh_name("c", all_ids, id_counter, storage);
    names.push_back(name);
  }
  return names;
}

// A code read with its native content (a TMX or XLIFF `bpt`, `ph` ...) keeps
// it: it is written as XLIFF's element for native content, with its kind as
// `ctype` (see xliff_kind). `written` says whether it was: not for a code without such
// content (a placeholder's text is the unit's own and is not written in
// it). False when a value cannot be written.
bool xliff_native_code_out(std::string& out, const Code& code, const CodeName& written_as, bool& written) {
  written = false;
  if (!code.original_text || code.type == "placeholder.standalone") return true;
  const bool opens = is_open(code.type), closes = is_close(code.type);
  std::optional<Text> position;
  if (code.original_name && code.original_name->substr(code.original_name->rfind(':') + 1) == "it") {
    if (const Text* pos = code_attribute(code, "pos")) {
      if (*pos == "begin" || *pos == "open") position = "open";
      else if (*pos == "end" || *pos == "close") position = "close";
    }
    if (!position && opens) position = "open";
    if (!position && closes) position = "close";
  }
  const Text name = position ? Text("it") : opens ? Text("bpt") : closes ? Text("ept") : Text("ph");
  out += '<';
  out.append(name);
  if (!attribute_out(out, "id", written_as.id)) return false;
  if (position && !attribute_out(out, "pos", *position)) return false;
  if (name != "ph" && written_as.pair_id && !attribute_out(out, "rid", *written_as.pair_id)) return false;
  std::string scratch;
  const std::optional<Text> kind = read_kind(code.original_name, code.attributes, scratch);
  if (name != "ept" && kind && !kind->empty() && !attribute_out(out, "ctype", xliff_kind(*kind, name == "ph"))) {
    return false;
  }
  static constexpr Text kXliffSubAttributes[] = {"datatype", "ctype", "xid"};
  if (!code_content_out(out, name, code, kXliffSubAttributes, kXliffSubKind)) return false;
  written = true;
  return true;
}

// A marker (`mrk`) says what its text is: a term, text to keep as it is
// (`mtype="protected"`). A pair of its codes is written as a marker again,
// with the attributes XLIFF gives one, so the meaning stays; as a `bx`/`ex`
// pair it would be lost. Whether a code opens one: a paired opening code
// read from a `mrk` with an `mtype`.
bool opens_marker(const Code& code) {
  if (!code.pair_id || !is_open(code.type) || !code.original_name) return false;
  const Text name = *code.original_name;
  if (name.substr(name.rfind(':') + 1) != "mrk") return false;
  const Text* mtype = code_attribute(code, "mtype");
  return mtype != nullptr && !mtype->empty();
}

// Of each part, whether it starts (1) or ends (2) a marker, when every marker
// pair nests among the others; empty when none does, or one does not.
std::vector<std::uint8_t> marker_parts(const Segment& segment, const CodeIndex& codes) {
  std::vector<std::uint8_t> marks;
  std::vector<Text> opened;
  for (std::size_t i = 0; i < segment.parts.size(); ++i) {
    if (!segment.parts[i].code) continue;
    const Code* code = codes.find(segment.parts[i].value);
    if (code == nullptr || code->none || !code->pair_id) continue;
    if (opens_marker(*code)) {
      if (marks.empty()) marks.resize(segment.parts.size(), 0);
      opened.push_back(*code->pair_id);
      marks[i] = 1;
    } else if (!opened.empty() && *code->pair_id == opened.back() && is_close(code->type)) {
      opened.pop_back();
      marks[i] = 2;
    } else if (std::find(opened.begin(), opened.end(), *code->pair_id) != opened.end()) {
      return {};  // ends a marker out of order
    }
  }
  if (!opened.empty()) return {};
  return marks;
}

bool marker_out(std::string& out, const Code& code) {
  static constexpr Text kMarkerAttributes[] = {"mtype", "mid", "comment", "ts"};
  for (const auto& [name, value] : code.attributes) {
    // An attribute in another namespace (an ITS reference) is written by the
    // host, which declares its namespace.
    if (const auto colon = name.find(':'); colon != Text::npos && name.substr(0, colon) != "xml") return false;
  }
  out += "<mrk";
  for (const Text name : kMarkerAttributes) {
    const Text* value = code_attribute(code, name);
    if (value != nullptr && !value->empty() && !attribute_out(out, name, *value)) return false;
  }
  out += '>';
  return true;
}

// The pair (`rid`) each code of the content is written with, in order, from
// the pair `written` names it by (else its own). A pair is written with its
// rid only where both its ends stand in the content: an end alone (its
// partner in another segment, or in none) names no start code here, which
// the schema asks of a rid. Pairs that share one (two bold runs under one
// id) take one each, an end closing the last of its pair opened: the schema
// asks a start code's rid to be unique (new ones kept in `storage`). A code
// of neither end keeps its own.
std::vector<std::optional<Text>> written_pairs(const Segment& segment, const CodeIndex& codes,
                                               const std::vector<CodeName>& written,
                                               std::deque<std::string>& storage) {
  std::vector<std::optional<Text>> pairs;
  std::vector<const Code*> in_order;
  for (const Part& part : segment.parts) {
    if (!part.code) continue;
    const Code* code = codes.find(part.value);
    if (code == nullptr || code->none) break;  // the host writes the content
    pairs.push_back(pairs.size() < written.size() ? written[pairs.size()].pair_id : code->pair_id);
    in_order.push_back(code);
  }
  std::vector<std::optional<Text>> rids(pairs.size());
  std::unordered_set<Text> used;
  for (const std::optional<Text>& pair : pairs) {
    if (pair) used.insert(*pair);
  }
  std::unordered_map<Text, std::vector<std::size_t>> opened;  // a pair -> its start codes not yet closed
  std::unordered_map<Text, std::size_t> closed;                // a pair -> how many of its runs are closed
  for (std::size_t position = 0; position < pairs.size(); ++position) {
    if (!pairs[position]) continue;
    const Text pair = *pairs[position];
    const Text type = in_order[position]->type;
    if (is_open(type)) {
      opened[pair].push_back(position);
    } else if (is_close(type)) {
      const auto starts = opened.find(pair);
      if (starts == opened.end() || starts->second.empty()) continue;
      std::size_t run = closed[pair]++;
      Text rid = pair;
      while (run != 0 && used.count(rid) != 0) {
        rid = storage.emplace_back(std::string(pair).append("-").append(std::to_string(run)));
        ++run;
      }
      used.insert(rid);
      rids[starts->second.back()] = rids[position] = rid;
      starts->second.pop_back();
    } else {
      rids[position] = pair;
    }
  }
  return rids;
}

// The content of a `source` or `target`; `names`, when not empty, the id and
// pair each of its codes is written under.
bool xliff_segment_out(std::string& out, Text text, const Segment& segment, const std::vector<CodeName>& names = {}) {
  if (segment.parts.empty()) return text_out(out, text);
  const CodeIndex codes(segment.tag_map);
  const Choice choice = choose_parts(text, segment, codes);
  if (choice == Choice::host) return false;
  if (choice == Choice::text_alone) return text_out(out, text);
  const std::vector<std::uint8_t> markers = marker_parts(segment, codes);
  std::vector<CodeName> own;
  std::deque<std::string> made_up;  // ids no code had
  if (names.empty() && std::any_of(segment.tag_map.begin(), segment.tag_map.end(),
                                   [](const Code& code) { return !code.none && read_from_tmx(code); })) {
    own = own_names(written_codes(text, segment), made_up);
  }
  const std::vector<CodeName>& written = names.empty() ? own : names;
  const std::vector<std::optional<Text>> rids = written_pairs(segment, codes, written, made_up);
  std::size_t code_count = 0;
  for (std::size_t i = 0; i < segment.parts.size(); ++i) {
    const Part& part = segment.parts[i];
    if (!part.code) {
      if (!text_out(out, part.value)) return false;
      continue;
    }
    const Code* code = codes.find(part.value);
    if (code == nullptr || code->none) return false;  // the host reports the missing code
    CodeName written_as = code_count < written.size() ? written[code_count] : CodeName{code->id, code->pair_id};
    written_as.pair_id = rids[code_count];
    ++code_count;
    if (!markers.empty() && markers[i] != 0) {
      if (markers[i] == 2) {
        out += "</mrk>";
      } else if (!marker_out(out, *code)) {
        return false;
      }
      continue;
    }
    bool native = false;
    if (!xliff_native_code_out(out, *code, written_as, native)) return false;
    if (native) continue;
    const Text name = xliff_code_name(code->type);
    out += '<';
    out.append(name);
    if (!attribute_out(out, "id", written_as.id)) return false;
    if (written_as.pair_id && !attribute_out(out, "rid", *written_as.pair_id)) return false;
    // An empty `bx` or `x` keeps the kind the code was read with (a `g` of
    // bold text is a `bx` of bold text, a TMX `hi` of a kind a `bx` of that
    // kind); an `ex` has none.
    std::string scratch;
    const std::optional<Text> kind = read_kind(code->original_name, code->attributes, scratch);
    if (name != "ex" && kind && !kind->empty() && !attribute_out(out, "ctype", xliff_kind(*kind, name == "x"))) {
      return false;
    }
    out += "/>";
  }
  return true;
}

// The target a trans-unit shows: the unit's, or the entry for the file's
// locale, or the only entry when the unit has no target of its own.
struct ChosenTarget {
  std::optional<Text> text;
  StatusCode status;
  const Segment* segment;
  const Target* entry = nullptr;  // the translation chosen among the unit's targets
};

ChosenTarget choose_target(const Unit& unit, const std::optional<Text>& locale) {
  static const Segment kEmpty;
  ChosenTarget chosen{unit.target, unit.status, &unit.target_segment};
  const Target* selected = nullptr;
  if (locale && !unit.targets.empty()) {
    selected = find_locale_match(
        unit.targets, *locale, [](const Target& t) -> std::string_view { return t.locale; },
        [](const Target& a, const Target& b) { return a.text == b.text; });
  }
  if (selected == nullptr && !unit.target && unit.targets.size() == 1) selected = &unit.targets.front();
  if (selected != nullptr) {
    chosen.text = selected->text;
    if (selected->status != kStatusUnknown) chosen.status = selected->status;
    chosen.segment = selected->has_tags ? &selected->segment : &kEmpty;
    chosen.entry = selected;
  }
  return chosen;
}

// Other tools read a translation without approved="yes" as not approved (a
// fuzzy entry): a written translation is approved or not as its state says;
// a unit without one keeps the approval it carries (nullopt: a value the
// host judges).
std::optional<Text> approval_of(const Unit& unit, const ChosenTarget& target) {
  if (target.text) {
    switch (target.status) {
      case 2: case 3: case 4: return Text("yes");  // translated, reviewed, approved
      case 1: case 5: return Text("no");           // draft, rejected
      default: break;
    }
  }
  const Extension* e = unit.extension("xliff_approved");
  if (e == nullptr || e->kind == Extension::Kind::none) return Text();
  if (e->kind == Extension::Kind::other) return std::nullopt;
  return e->value;
}

bool render_xliff_unit_into(const Unit& unit, Text id, const Document& document, std::string& out) {
  Text space = "preserve";
  if (const Extension* own = unit.extension("space")) {
    if (own->kind == Extension::Kind::other) return false;
    if (own->kind == Extension::Kind::text && !own->value.empty()) space = own->value;
  }
  out.append(kUnitIndent);
  out += "<trans-unit";
  if (!attribute_out(out, "id", id) || !attribute_out(out, "xml:space", space)) return false;
  // Attributes that decide what a translator does with the unit, from the
  // extensions that carry them.
  const ChosenTarget target = choose_target(unit, document.target_locale);
  for (const auto& [name, key] : kXliffUnitAttributes) {
    if (name == "approved") {
      const auto approval = approval_of(unit, target);
      if (!approval) return false;
      if (!approval->empty() && !attribute_out(out, name, *approval)) return false;
      continue;
    }
    const Extension* e = unit.extension(key);
    if (e == nullptr || e->kind == Extension::Kind::none) continue;
    if (e->kind == Extension::Kind::other) return false;
    if (e->value.empty()) continue;
    if (!attribute_out(out, name, name == "restype" ? Text(written_restype(e->value)) : e->value)) return false;
  }
  out += '>';
  out.append(kUnitChildIndent);
  out += "<source>";
  if (!xliff_segment_out(out, unit.source, unit.source_segment)) return false;
  out += "</source>";
  if (target.text) {
    out.append(kUnitChildIndent);
    out += "<target";
    if (const auto state = xliff_state(target.status)) {
      out += " state=\"";
      out.append(*state);
      out += '"';
    }
    out += '>';
    std::deque<std::string> made_up;  // ids and pairs no code had
    std::vector<CodeName> names;
    if (!target.segment->parts.empty() && has_tmx_names(unit.source_segment) &&
        !same_codes(unit.source_segment, *target.segment)) {
      names = target_code_names(written_codes(unit.source, unit.source_segment),
                                written_codes(*target.text, *target.segment), made_up);
    }
    if (!xliff_segment_out(out, *target.text, *target.segment, names)) return false;
    out += "</target>";
  }
  // What a PO catalogue says of the entry, as the PO data export writes it.
  static constexpr std::pair<Text, Text> kPoContexts[] = {
      {"x-po-msgid", "po_msgid"},         {"x-po-msgctxt", "po_msgctxt"},
      {"x-po-msgid-plural", "po_msgid_plural"}, {"x-po-plural-index", "gettext_index"},
      {"x-po-entry-index", "po_entry_index"}, {"x-po-flags", "flags"},
      {"x-po-references", "references"}, {"x-po-previous", "po_previous"},
  };
  bool group = false;
  for (const auto& [type, key] : kPoContexts) {
    const Extension* e = unit.extension(key);
    if (e == nullptr || e->kind == Extension::Kind::none) continue;
    if (e->kind == Extension::Kind::other) return false;
    if (e->value.empty()) continue;
    if (!group) {
      out.append(kUnitChildIndent);
      out += "<context-group name=\"";
      out.append(kPoContextGroupPrefix);
      if (!append_xml_escaped(out, id, XmlEscape::attribute)) return false;
      out += "\" purpose=\"information\">";
      group = true;
    }
    // The previous strings one context a line.
    Text rest = e->value;
    for (;;) {
      const std::size_t end = key == "po_previous" ? rest.find('\n') : Text::npos;
      out += "<context context-type=\"";
      out.append(type);
      out += "\">";
      if (!text_out(out, rest.substr(0, end))) return false;
      out += "</context>";
      if (end == Text::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (group) out += "</context-group>";
  // The unit's notes, then the chosen translation's (a TMX variant's), which
  // annotate the target.
  const auto notes_out = [&out](const std::vector<Comment>& comments, bool translation) {
    for (const Comment& comment : comments) {
      if (comment.context.empty()) continue;
      out.append(kUnitChildIndent);
      out += "<note";
      if (comment.translator) out += " from=\"po-translator\"";
      else if (comment.developer) out += " from=\"developer\"";
      if (translation || comment.on_target) out += " annotates=\"target\"";
      out += '>';
      if (!text_out(out, comment.context)) return false;
      out += "</note>";
    }
    return true;
  };
  if (!notes_out(unit.comments, false) || (target.entry != nullptr && !notes_out(target.entry->comments, true))) {
    return false;
  }
  out.append(kUnitIndent);
  out += "</trans-unit>";
  return true;
}

constexpr Text kDeclaration = "<?xml version='1.0' encoding='UTF-8'?>\n";

}  // namespace

// ------------------------------------------------------------------ public

const Extension* Unit::extension(Text name) const {
  for (const Extension& e : extensions) {
    if (e.key == name) return &e;
  }
  return nullptr;
}

void Unit::clear() {
  key = source = {};
  target.reset();
  has_tags = false;
  source_segment.clear();
  target_segment.clear();
  targets.clear();
  created.reset();
  updated.reset();
  last_used.reset();
  usage_count.reset();
  change_id_kind = Extension::Kind::none;
  change_id = {};
  status = kStatusUnknown;
  comments.clear();
  previous_context.reset();
  next_context.reset();
  extensions.clear();
}

namespace {

std::optional<Text> view(const std::optional<std::string>& text) {
  return text ? std::optional<Text>(*text) : std::nullopt;
}

void segment_of(const TagMap& tag_map, const std::vector<PartRecord>& parts, Segment& out) {
  out.parts.reserve(parts.size());
  for (const PartRecord& part : parts) {
    if (const auto* text = std::get_if<TextPartRecord>(&part)) out.parts.push_back({false, text->value});
    else out.parts.push_back({true, std::get<CodePartRecord>(part).ref});
  }
  out.tag_map.reserve(tag_map.size());
  for (const auto& [key, tag] : tag_map) {
    Code& code = out.tag_map.emplace_back();
    code.key = key;
    code.id = tag.id;
    code.type = tag_type_name(tag.type);
    code.attributes.reserve(tag.attributes.size());
    for (const auto& [name, value] : tag.attributes) code.attributes.emplace_back(name, value);
    code.order = tag.order;
    code.pair_id = view(tag.pair_id);
    code.original_name = view(tag.original_name);
    code.original_text = view(tag.original_text);
    code.attribute_data = tag.attribute_data;
  }
}

void comments_of(const std::vector<CommentRecord>& records, std::vector<Comment>& out) {
  out.reserve(records.size());
  for (const CommentRecord& comment : records) {
    Comment& c = out.emplace_back();
    c.context = comment.context;
    c.context_key = view(comment.context_key);
    for (const auto& [name, value] : comment.extensions) {
      if (name == "po_comment_kind") {
        c.translator = value == "translator";
        c.developer = value == "extracted";
      }
      if (name == kCommentPropertyType) c.property_type = value;
      if (name == kCommentAnnotates) c.on_target = value == kAnnotatesTarget;
    }
    if (comment.origin) {
      c.system = view(comment.origin->system);
      c.project = view(comment.origin->project);
      c.creator_id = view(comment.origin->creator_id);
    }
  }
}

std::optional<Context> context_of(const std::optional<ContextRecord>& context) {
  if (!context) return std::nullopt;
  return Context{view(context->unit_id), view(context->source), view(context->target)};
}

}  // namespace

void unit_of_record(const UnitRecord& record, Text key, Unit& out) {
  out.clear();
  out.key = key;
  out.source = record.source;
  out.target = view(record.target);
  if (record.tags) {
    const TagsRecord& tags = *record.tags;
    out.has_tags = true;
    segment_of(tags.source_tag_map, tags.source_parts, out.source_segment);
    segment_of(tags.target_tag_map, tags.target_parts, out.target_segment);
  }
  out.targets.resize(record.targets.size());
  for (std::size_t i = 0; i < record.targets.size(); ++i) {
    const auto& [locale, entry] = record.targets[i];
    Target& target = out.targets[i];
    target.locale = locale;
    target.text = view(entry.text);
    target.status = entry.status;
    target.has_tags = entry.tags.has_value();
    target.segment.clear();
    if (entry.tags) segment_of(entry.tags->tag_map, entry.tags->parts, target.segment);
    target.comments.clear();
    comments_of(entry.comments, target.comments);
    target.extensions.clear();
    for (const auto& [name, value] : entry.extensions) target.extensions.push_back({name, Extension::Kind::text, value});
  }
  const MetaRecord& meta = record.meta;
  out.created = view(meta.created);
  out.updated = view(meta.updated);
  out.last_used = view(meta.last_used);
  out.usage_count = meta.usage_count;
  for (const auto& [name, value] : meta.extensions) {
    if (name != "change_id") continue;
    out.change_id_kind = Extension::Kind::text;
    out.change_id = value;
    break;
  }
  out.status = record.status;
  comments_of(record.comments, out.comments);
  out.previous_context = context_of(record.previous_context);
  out.next_context = context_of(record.next_context);
  out.extensions.reserve(record.extensions.size());
  for (const auto& [name, value] : record.extensions) out.extensions.push_back({name, Extension::Kind::text, value});
}

bool is_writable_text(Text text) {
  std::string scratch;
  return append_xml_escaped(scratch, text, XmlEscape::attribute);
}

std::string tmx_layout_head(const Document& document) {
  std::string source_tag;
  const Text source = bcp47_locale_tag(locale_or_undetermined(document.source_locale), source_tag);
  auto extension_or = [&](Text key, Text fallback) {
    for (const auto& [k, v] : document.extensions) {
      if (k == key) return v;
    }
    return fallback;
  };
  std::string out(kDeclaration);
  out += "<tmx version=\"1.4\">\n  <header";
  bool ok = attribute_out(out, "creationtool", extension_or("tool_name", "tesra")) &&
            attribute_out(out, "creationtoolversion", extension_or("tool_version", "0.1")) &&
            attribute_out(out, "segtype", extension_or("segmentation", "sentence")) &&
            attribute_out(out, "o-tmf", extension_or("translation_memory_format", "tesra")) &&
            attribute_out(out, "adminlang", extension_or("admin_locale", source)) &&
            attribute_out(out, "srclang", source) &&
            attribute_out(out, "datatype", extension_or("data_type", "text"));
  if (ok && !document.export_timestamp.empty()) ok = attribute_out(out, "creationdate", document.export_timestamp);
  bool props = false;
  const PropertyTypes types(document.extensions, [](const auto& e) { return e.first; },
                            [](const auto& e) { return e.second; });
  for (const auto& [key, value] : document.extensions) {
    if (!ok || !key.starts_with(kPropertyPrefix)) continue;
    if (!props) out += '>';
    props = true;
    const Text suffix = key.substr(kPropertyPrefix.size());
    // A header note is written as one; every other entry as a prop.
    ok = is_tmx_note_suffix(suffix) && !types.has(suffix) ? note_out(out, "\n    ", value)
                                                           : prop_out(out, "\n    ", types.type_of(suffix), value);
  }
  if (!ok) return {};
  out += props ? "\n  </header>" : "/>";
  out += "\n  <body>";
  return out;
}

std::string_view tmx_layout_tail() { return "\n  </body>\n</tmx>\n"; }

bool render_tmx_unit(const Unit& unit, const Document& document, std::string& out) {
  const std::size_t mark = out.size();
  if (render_tmx_unit_into(unit, document, out)) return true;
  out.resize(mark);
  return false;
}

std::optional<Text> xliff_datatype(const Unit* first) {
  if (first == nullptr) return Text("plaintext");
  if (const Extension* e = first->extension("data_type")) {
    if (e->kind == Extension::Kind::other) return std::nullopt;
    if (e->kind == Extension::Kind::text && !e->value.empty()) return e->value;
  }
  return Text("plaintext");
}

std::string xliff_layout_head(const Document& document, Text datatype) {
  std::string out(kDeclaration);
  out += "<xliff xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n  <file original=\"tesra\"";
  bool ok = attribute_out(out, "datatype", datatype) &&
            attribute_out(out, "source-language", bcp47_locale_tag(locale_or_undetermined(document.source_locale)));
  if (ok && document.target_locale) {
    ok = attribute_out(out, "target-language", bcp47_locale_tag(*document.target_locale));
  }
  if (!ok) return {};
  out += ">\n    <header/>\n    <body>";
  return out;
}

std::string_view xliff_layout_tail() { return "\n    </body>\n  </file>\n</xliff>\n"; }

bool is_form_index(Text text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Text> id_form_index(Text id) {
  const std::size_t open = id.rfind('[');
  if (open == Text::npos || !ends_with(id, "]")) return std::nullopt;
  const Text digits = id.substr(open + 1, id.size() - open - 2);
  return is_form_index(digits) ? std::optional<Text>(digits) : std::nullopt;
}

Text plural_root(Text id, Text index) {
  const std::size_t suffix = index.size() + 2;
  if (id.size() >= suffix && id[id.size() - suffix] == '[' && ends_with(id, "]") &&
      id.substr(id.size() - suffix + 1, index.size()) == index) {
    return id.substr(0, id.size() - suffix);
  }
  return id;
}

bool xliff_plural_group_head(Text id, Text approved, std::string& out) {
  const std::size_t mark = out.size();
  out.append(kUnitIndent);
  out += "<group";
  if (attribute_out(out, "id", id) && attribute_out(out, "restype", "x-gettext-plurals") &&
      (approved.empty() || attribute_out(out, "approved", approved))) {
    out += '>';
    return true;
  }
  out.resize(mark);
  return false;
}

std::string_view xliff_plural_group_tail() { return "\n      </group>"; }

std::optional<Text> xliff_approval(const Unit& unit, const Document& document) {
  return approval_of(unit, choose_target(unit, document.target_locale));
}

bool render_xliff_unit(const Unit& unit, Text id, const Document& document, std::string& out) {
  const std::size_t mark = out.size();
  if (render_xliff_unit_into(unit, id, document, out)) return true;
  out.resize(mark);
  return false;
}

std::optional<std::string> preferred_xliff_id(const Extension* own, Text key, std::uint64_t position,
                                              const Extension* segment) {
  if (segment != nullptr && segment->kind == Extension::Kind::other) return std::nullopt;
  if (segment != nullptr && segment->kind == Extension::Kind::text && !segment->value.empty()) {
    if (own != nullptr && own->kind == Extension::Kind::other) return std::nullopt;
    return segment_unit_id(own != nullptr && own->kind == Extension::Kind::text ? own->value : Text(), segment->value);
  }
  if (own != nullptr) {
    if (own->kind == Extension::Kind::other) return std::nullopt;
    if (own->kind == Extension::Kind::text && !own->value.empty()) {
      // A unit read as a numbered repeat of its id (a later segment without
      // an id of its own, `u#2`) keeps that id.
      const Text number = key.substr(std::min(key.size(), own->value.size() + 1));
      const bool repeat = key.size() > own->value.size() + 1 && key.starts_with(own->value) &&
                          key[own->value.size()] == '#' &&
                          number.find_first_not_of("0123456789") == Text::npos;
      return std::string(repeat ? key : own->value);
    }
  }
  if (!key.empty()) return std::string(key);
  return "tu-" + std::to_string(position);
}

UniqueIds::UniqueIds(std::size_t in_memory) : in_memory_(in_memory > 0) {
  if (!in_memory_) {
    seen_.emplace("unit ID registry");
    repeated_.emplace();
    return;
  }
  std::tie(k0_, k1_) = random_hash_key();
  entries_.reserve(in_memory);
  std::size_t slots = 16;
  while (slots < in_memory * 2) slots *= 2;
  slots_.assign(slots, 0);
}

void UniqueIds::grow() {
  std::vector<std::uint32_t> larger(slots_.size() * 2, 0);
  const std::size_t mask = larger.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = entries_[i].hash & mask;
    while (larger[at] != 0) at = (at + 1) & mask;
    larger[at] = static_cast<std::uint32_t>(i + 1);
  }
  slots_ = std::move(larger);
}

std::pair<std::size_t, bool> UniqueIds::insert(Text id) {
  const std::uint64_t hash = siphash13(k0_, k1_, id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) {
    const std::size_t index = slots_[at] - 1;
    const Entry& e = entries_[index];
    if (e.hash == hash && Text(bytes_.data() + e.offset, e.size) == id) return {index, false};
    at = (at + 1) & mask;
  }
  if (entries_.size() >= UINT32_MAX - 1) throw IoError("too many unit ids");
  entries_.push_back({hash, bytes_.size(), id.size(), 2});
  bytes_.append(id);
  slots_[at] = static_cast<std::uint32_t>(entries_.size());
  if (entries_.size() * 2 > slots_.size()) grow();
  return {entries_.size() - 1, true};
}

std::string UniqueIds::unique(Text preferred) {
  if (!in_memory_) {
    if (seen_->insert(preferred)) return std::string(preferred);
    // An id given again counts from 2 on.
    repeated_->register_id(preferred, 2);
    for (;;) {
      std::string candidate(preferred);
      candidate += '#';
      candidate += std::to_string(repeated_->next_suffix(preferred));
      if (seen_->insert(candidate)) return candidate;
    }
  }
  const auto [base, inserted] = insert(preferred);
  if (inserted) return std::string(preferred);
  for (;;) {
    std::string candidate(preferred);
    candidate += '#';
    candidate += std::to_string(entries_[base].counter++);
    if (insert(candidate).second) return candidate;
  }
}

}  // namespace tesra::interchange::layout
