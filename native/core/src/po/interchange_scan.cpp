// PO data in interchange XML: the properties, contexts and notes of one
// unit's fragment, and the header properties of an XLIFF file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "po_text.hpp"
#include "tesra/message_value.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::po {

namespace {

using interchange::InterchangeError;
using interchange::local_name;

struct Capture {
  enum class Kind : std::uint8_t { Context, Note, Property } kind;
  std::string name;
  std::string element;
  std::string text;
};

// The words of the messages of one scanner.
struct Wording {
  const char* text;   // "interchange text" / "XLIFF header text"
  const char* cdata;  // "interchange CDATA" / "XLIFF header CDATA"
};

constexpr Wording kUnitWording{"interchange text", "interchange CDATA"};
constexpr Wording kHeaderWording{"XLIFF header text", "XLIFF header CDATA"};

void require_utf8(std::string_view bytes, const char* what) {
  const std::size_t bad = xml::find_invalid_utf8(bytes);
  if (bad != std::string_view::npos) {
    throw MessageError(std::string("cannot decode ") + what +
                       ": invalid utf-8 sequence at byte " + std::to_string(bad));
  }
}

// Text, CDATA and references: decoded and, inside a capture, checked and
// collected. Returns false for every other event.
bool collect(xml::PullParser& parser, xml::Event event, std::optional<Capture>& capture,
             const Wording& wording) {
  std::string piece;
  switch (event) {
    case xml::Event::Text:
      require_utf8(parser.content(), wording.text);
      // Text events never hold a reference: they arrive as events of their own.
      piece.assign(parser.content());
      break;
    case xml::Event::CData:
      require_utf8(parser.content(), wording.cdata);
      piece.assign(parser.content());
      break;
    case xml::Event::Reference: piece = resolve_xml_entity_reference(parser.name()); break;
    default: return false;
  }
  if (capture) {
    check_xml_text_chars(piece, "interchange PO field");
    capture->text += piece;
  }
  return true;
}

// Membership of the two comment lists, so that many notes stay linear.
struct Seen {
  UniqueTexts translator, extracted;
};

void apply_field(InterchangeUnitPoData& data, Seen& seen, const std::string& name, std::string&& text) {
  if (name == "x_context" || name == "x_po_msgctxt") {
    data.msgctxt = std::move(text);
  } else if (name == "x_po_msgid") {
    data.msgid = std::move(text);
  } else if (name == "x_po_msgid_plural") {
    data.msgid_plural = std::move(text);
  } else if (name == "x_po_flags") {
    detail::split_each(text, ',', [&](std::string_view piece) {
      piece = po_trim(piece);
      if (!piece.empty()) data.flags.emplace_back(piece);
    });
  } else if (name == "x_po_previous") {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      data.previous.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  } else if (name == "x_po_references") {
    for (char& c : text) {
      if (c == ',') c = ' ';
    }
    auto refs = parse_po_references(text);
    data.references.insert(data.references.end(), refs.begin(), refs.end());
  } else if (name == "x_tesra_unit_id") {
    data.tesra_unit_id = std::move(text);
  } else if (name == "x_po_entry_index") {
    data.entry_index = std::move(text);
  } else if (name == "x_po_trancomment" || name == "x_po_translator_comment") {
    seen.translator.push(data.translator_comments, text);
  } else if (name == "x_po_autocomment" || name == "x_po_extracted_comment") {
    seen.extracted.push(data.extracted_comments, text);
  } else if (name == "x_po_plural_index") {
    data.plural_index = parse_po_u32(text);
  } else if (name == "x_po_metadata_json") {
    data.metadata_json = std::move(text);
  }
}

void close_capture(InterchangeUnitPoData& data, Seen& seen, Capture&& capture) {
  const std::string name = normalize_property_name(capture.name);
  if (capture.kind == Capture::Kind::Note) {
    if (name == "po_translator") {
      seen.translator.push(data.translator_comments, capture.text);
    } else if (!seen.translator.contains(capture.text)) {
      seen.extracted.push(data.extracted_comments, capture.text);
    }
    return;
  }
  apply_field(data, seen, name, std::move(capture.text));
}

std::string attribute_or_empty(std::string_view raw, std::string_view name) {
  return interchange::find_xml_attribute(raw, name).value_or(std::string());
}

template <class F>
auto as_engine_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const xml::XmlSyntaxError& e) {
    throw InterchangeError::xml(e.what());
  }
}

}  // namespace

std::string normalize_property_name(std::string_view text) {
  std::string out(po_trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    } else if (c == '-' || c == ' ') {
      c = '_';
    }
  }
  return out;
}

std::string resolve_xml_entity_reference(std::string_view name) {
  if (xml::find_invalid_utf8(name) != std::string_view::npos) {
    throw MessageError("invalid XML character reference: invalid utf-8 sequence");
  }
  if (!name.empty() && name[0] == '#') {
    std::string_view digits = name.substr(1);
    unsigned radix = 10;
    if (!digits.empty() && digits[0] == 'x') {
      radix = 16;
      digits.remove_prefix(1);
    }
    auto fail = [&](const char* why) -> std::string {
      throw MessageError(std::string("invalid XML character reference: ") + why);
    };
    if (digits.empty()) return fail("cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (radix == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
      if (d < 0) return fail("invalid digit found in string");
      value = value * radix + static_cast<unsigned>(d);
      if (value > 0xFFFFFFFFULL) return fail("number too large to fit in target type");
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      return fail("not a Unicode scalar value");
    }
    std::string out;
    detail::append_utf8(out, static_cast<char32_t>(value));
    return out;
  }
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  throw MessageError("unresolved XML entity reference: &" + clip_message_value(name) + ";");
}

InterchangeUnitPoData scan_unit_po_data(std::string_view fragment) {
  return as_engine_errors([&] {
    InterchangeUnitPoData data;
    Seen seen;
    xml::MemorySource source(fragment);
    xml::PullParser parser(source);
    std::optional<Capture> capture;
    // A source location as other tools keep it (kLocationGroup).
    std::optional<PoReference> location;
    auto close = [&](Capture&& done) {
      if (location && done.kind == Capture::Kind::Context && done.name == interchange::kLocationFile) {
        location->file = std::move(done.text);
      } else if (location && done.kind == Capture::Kind::Context && done.name == interchange::kLocationLine) {
        location->line = std::move(done.text);
      } else {
        close_capture(data, seen, std::move(done));
      }
    };
    while (true) {
      const xml::Event event = parser.next();
      if (event == xml::Event::End) return data;
      if (event == xml::Event::StartTag || event == xml::Event::EmptyTag) {
        const std::string_view local = local_name(parser.name());
        const std::string_view raw = parser.attributes_raw();
        if (local == "unit" || local == "segment" || local == "trans-unit") {
          const auto restype = interchange::find_xml_attribute(raw, "restype");
          data.is_domain_header = restype && *restype == "x-gettext-domain-header";
        } else if (local == "group" && interchange::find_xml_attribute(raw, "restype") ==
                                           std::optional<std::string>("x-gettext-plurals")) {
          data.plural_group = interchange::find_xml_attribute(raw, "id");
        }
        if (capture) continue;
        if (local == "context-group" && event == xml::Event::StartTag &&
            interchange::find_xml_attribute(raw, "name") == interchange::kLocationGroup) {
          location.emplace();
        } else if (local == "note") {
          capture = Capture{Capture::Kind::Note, attribute_or_empty(raw, "from"), "note", {}};
        } else if (local == "prop") {
          auto type = interchange::find_xml_attribute(raw, "type");
          if (!type) type = interchange::find_xml_attribute(raw, "prop-type");
          capture = Capture{Capture::Kind::Property, type.value_or(std::string()), "prop", {}};
        } else if (local == "context") {
          capture = Capture{Capture::Kind::Context, attribute_or_empty(raw, "context-type"), "context", {}};
        }
        if (capture && event == xml::Event::EmptyTag) {
          close(std::move(*capture));
          capture.reset();
        }
        continue;
      }
      if (event == xml::Event::EndTag) {
        if (capture && local_name(parser.name()) == capture->element) {
          close(std::move(*capture));
          capture.reset();
        } else if (!capture && location && local_name(parser.name()) == "context-group") {
          if (!location->file.empty()) data.references.push_back(std::move(*location));
          location.reset();
        }
        continue;
      }
      collect(parser, event, capture, kUnitWording);
    }
  });
}

std::unordered_map<std::string, std::string> scan_xliff_header_properties(const std::string& path) {
  const int fd = open_input_file(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return as_engine_errors([&] {
    std::unordered_map<std::string, std::string> out;
    xml::FdSource source(fd);
    xml::PullParser parser(source);
    std::optional<Capture> capture;
    while (true) {
      const xml::Event event = parser.next();
      if (event == xml::Event::End) return out;
      if (event == xml::Event::StartTag) {
        const std::string_view local = local_name(parser.name());
        if (local == "unit" || local == "segment" || local == "trans-unit") return out;
        if (!capture && local == "prop") {
          const std::string_view raw = parser.attributes_raw();
          auto type = interchange::find_xml_attribute(raw, "prop-type");
          if (!type) type = interchange::find_xml_attribute(raw, "type");
          capture = Capture{Capture::Kind::Property, type.value_or(std::string()), "prop", {}};
        }
        continue;
      }
      if (event == xml::Event::EndTag) {
        if (capture && local_name(parser.name()) == capture->element) {
          out[normalize_property_name(capture->name)] = std::move(capture->text);
          capture.reset();
        }
        continue;
      }
      collect(parser, event, capture, kHeaderWording);
    }
  });
}

}  // namespace tesra::po
