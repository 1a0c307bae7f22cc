// The TMX 1.4 / XLIFF 1.2 writer of unit records, with the buffered output
// file and the XML event writer it stands on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tesra/codecs.hpp"
#include "tesra/fd_io.hpp"
#include "tesra/interchange.hpp"
#include "tesra/io_error.hpp"
#include "tesra/registry.hpp"
#include "tesra/text_format.hpp"
#include "tesra/xml_chars.hpp"

namespace tesra::interchange {

// ------------------------------------------------------------------ output file

OutputFile::OutputFile(SafeOutputFile file) : out_(std::make_unique<text::NativeOutput>(std::move(file))) {}

OutputFile OutputFile::create(const std::string& path) {
  try {
    return OutputFile(SafeOutputFile(path));
  } catch (const IoError& e) {
    throw InterchangeError::from(e);
  }
}

OutputFile::OutputFile(OutputFile&& other) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept = default;
OutputFile::~OutputFile() = default;

bool OutputFile::is_open() const noexcept { return out_ && out_->is_open(); }

void OutputFile::write(std::string_view bytes) {
  if (!is_open()) throw InterchangeError::io("output file is closed");
  try {
    out_->append(bytes);
  } catch (const IoError& e) {
    throw InterchangeError::from(e);
  }
}

void OutputFile::finish() {
  if (!is_open()) return;
  try {
    out_->close();  // the temporary is removed on failure
  } catch (const IoError& e) {
    throw InterchangeError::from(e);
  }
}

// ------------------------------------------------------------------ XML events

void XmlEventWriter::declaration() { out_->write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"); }

void XmlEventWriter::attribute_list(const Attr* begin, const Attr* end) {
  for (const Attr* a = begin; a != end; ++a) {
    scratch_ += ' ';
    scratch_.append(a->first);
    scratch_ += "=\"";
    append_xml_escaped(scratch_, a->second, XmlEscape::quoted_attribute);
    scratch_ += '"';
  }
}

void XmlEventWriter::start(std::string_view name, std::initializer_list<Attr> attributes) {
  scratch_.assign("<");
  scratch_.append(name);
  attribute_list(attributes.begin(), attributes.end());
  scratch_ += '>';
  out_->write(scratch_);
}

void XmlEventWriter::start(std::string_view name, const std::vector<Attr>& attributes) {
  scratch_.assign("<");
  scratch_.append(name);
  attribute_list(attributes.data(), attributes.data() + attributes.size());
  scratch_ += '>';
  out_->write(scratch_);
}

void XmlEventWriter::end(std::string_view name) {
  scratch_.assign("</");
  scratch_.append(name);
  scratch_ += '>';
  out_->write(scratch_);
}

void XmlEventWriter::empty(std::string_view name) {
  scratch_.assign("<");
  scratch_.append(name);
  scratch_ += "/>";
  out_->write(scratch_);
}

void XmlEventWriter::text(std::string_view text) {
  if (text.empty()) return;
  scratch_.clear();
  append_xml_escaped(scratch_, text, XmlEscape::quoted_text);
  out_->write(scratch_);
}

void XmlEventWriter::element(std::string_view name, std::initializer_list<Attr> attributes,
                             std::string_view content) {
  start(name, attributes);
  text(content);
  end(name);
}

// ------------------------------------------------------------------ units

void write_tmx_variant(XmlEventWriter& xml, std::string_view language, std::string_view text) {
  std::string tag;
  xml.start("tuv", {{"xml:lang", bcp47_locale_tag(language, tag)}});
  xml.element("seg", {}, text);
  xml.end("tuv");
}

void write_xliff_text_element(XmlEventWriter& xml, std::string_view name, std::string_view text,
                              std::optional<std::string_view> state) {
  if (state) xml.start(name, {{"state", *state}});
  else xml.start(name);
  xml.text(text);
  xml.end(name);
}

std::optional<std::string_view> xliff_approval_for_status(std::string_view status) {
  if (status == "translated" || status == "reviewed" || status == "approved") return "yes";
  if (status == "draft" || status == "rejected") return "no";
  return std::nullopt;
}

std::optional<std::string_view> xliff_state_for_status(std::string_view status) {
  if (status == "new") return "new";
  // A draft is to be reviewed before it is used.
  if (status == "draft") return "needs-review-translation";
  if (status == "rejected") return "needs-translation";
  if (status == "translated") return "translated";
  if (status == "reviewed") return "signed-off";
  if (status == "approved") return "final";
  return std::nullopt;
}

namespace {

std::string_view extension_or(const ExtensionMap& map, std::string_view key, std::string_view fallback) {
  const std::string* v = find_extension(map, key);
  return v ? std::string_view(*v) : fallback;
}

}  // namespace

const std::string kPreserveSpace = "preserve";

// XLIFF requires every trans-unit id to be present and unique in its file;
// the ids written so far are remembered in a registry that moves to disk
// when it grows, so memory stays bounded.
struct WrittenIds {
  UnitIdRegistry ids;
};

InterchangeWriter::InterchangeWriter(OutputFile out, bool is_xliff)
    : out_(std::make_unique<OutputFile>(std::move(out))), xml_(*out_), is_xliff_(is_xliff) {}

InterchangeWriter::InterchangeWriter(InterchangeWriter&& other) noexcept
    : out_(std::move(other.out_)),
      xml_(other.xml_),
      is_xliff_(other.is_xliff_),
      written_ids_(std::move(other.written_ids_)) {}

InterchangeWriter::~InterchangeWriter() = default;

InterchangeWriter InterchangeWriter::begin(OutputFile out, bool is_xliff, const InterchangeHeader& header,
                                           std::string_view datatype) {
  InterchangeWriter w(std::move(out), is_xliff);
  XmlEventWriter& xml = w.xml_;
  xml.declaration();
  if (!is_xliff) {
    xml.start("tmx", {{"version", "1.4"}});
    if (!header.source_locale) throw InterchangeError::message("TMX export requires a source locale");
    const std::string source = bcp47_locale_tag(locale_or_undetermined(header.source_locale));
    const ExtensionMap& ext = header.extensions;
    std::vector<XmlEventWriter::Attr> attributes = {
        {"creationtool", extension_or(ext, "tool_name", "tesra")},
        {"creationtoolversion", extension_or(ext, "tool_version", "0.1")},
        {"segtype", extension_or(ext, "segmentation", "sentence")},
        {"o-tmf", extension_or(ext, "translation_memory_format", "tesra")},
        {"adminlang", extension_or(ext, "admin_locale", source)},
        {"srclang", source},
        {"datatype", extension_or(ext, "data_type", "text")},
    };
    if (!header.export_timestamp.empty()) attributes.emplace_back("creationdate", header.export_timestamp);
    xml.start("header", attributes);
    // Each under the type it was read with (kept beside its key when the
    // key does not spell it); a header note as a note.
    std::vector<std::pair<std::string_view, std::string_view>> props;
    for (const auto& [key, value] : ext) {
      if (key.size() >= 9 && key.compare(0, 9, "property.") == 0) {
        props.emplace_back(std::string_view(key).substr(9), value);
      }
    }
    std::stable_sort(props.begin(), props.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [suffix, value] : props) {
      const std::string* type = find_extension(ext, std::string(kPropertyTypePrefix) + std::string(suffix));
      if (!type && is_tmx_note_suffix(suffix)) xml.element("note", {}, value);
      else xml.element("prop", {{"type", type ? std::string_view(*type) : suffix}}, value);
    }
    xml.end("header");
    xml.start("body");
    return w;
  }
  if (!header.source_locale) throw InterchangeError::message("XLIFF export requires a source locale");
  xml.start("xliff", {{"xmlns", "urn:oasis:names:tc:xliff:document:1.2"}, {"version", "1.2"}});
  const std::string source_tag = bcp47_locale_tag(locale_or_undetermined(header.source_locale));
  const std::string target_tag = header.target_locale ? bcp47_locale_tag(*header.target_locale) : std::string();
  std::vector<XmlEventWriter::Attr> attributes = {
      {"original", "tesra"}, {"datatype", datatype}, {"source-language", source_tag}};
  if (header.target_locale) attributes.emplace_back("target-language", target_tag);
  xml.start("file", attributes);
  xml.empty("header");
  xml.start("body");
  w.written_ids_ = std::make_unique<WrittenIds>();
  return w;
}

std::string InterchangeWriter::xliff_unit_id(const InterchangeUnit& unit) {
  UnitIdRegistry& ids = written_ids_->ids;
  const std::string* own = find_extension(unit.extensions, "unit_id");
  try {
    if (own && !own->empty() && ids.register_id(*own, 2).inserted) return *own;
    if (!unit.unit_id.empty() && ids.register_id(unit.unit_id, 2).inserted) return unit.unit_id;
    const std::string stem = unit.unit_id.empty() ? (own && !own->empty() ? *own : "unit") : unit.unit_id;
    ids.register_id(stem, 2);
    for (;;) {
      std::string candidate = stem + "#" + std::to_string(ids.next_suffix(stem));
      if (ids.register_id(candidate, 2).inserted) return candidate;
    }
  } catch (const IoError& e) {
    // Its own text: a temporary file it could not create names the directory.
    throw InterchangeError::from(e);
  }
}

void InterchangeWriter::write_unit(const InterchangeUnit& unit, bool write_empty_targets,
                                   const InterchangeHeader& header) {
  XmlEventWriter& xml = xml_;
  if (!is_xliff_) {
    const std::string* tuid = find_extension(unit.extensions, "unit_id");
    // A segment of an XLIFF 2 unit keeps the id it was read under.
    const std::string* segment = tuid ? find_extension(unit.extensions, "segment_id") : nullptr;
    if (segment && !segment->empty()) xml.start("tu", {{"tuid", segment_unit_id(*tuid, *segment)}});
    else if (tuid && !tuid->empty()) xml.start("tu", {{"tuid", *tuid}});
    else xml.start("tu");
    if (unit.status != "unknown") xml.element("prop", {{"type", "x-status"}}, unit.status);
    if (const std::string* domain = find_extension(unit.extensions, "domain"); domain && !domain->empty()) {
      const std::string* type = find_extension(unit.extensions, std::string(kPropertyTypePrefix) + "x-domain");
      xml.element("prop", {{"type", type ? std::string_view(*type) : "x-domain"}}, *domain);
    }
    for (const std::string& note : unit.notes) xml.element("note", {}, note);
    if (!header.source_locale) throw InterchangeError::message("TMX export requires a source locale");
    write_tmx_variant(xml, locale_or_undetermined(header.source_locale), unit.source);
    if (unit.target) {
      if (!header.target_locale) {
        throw InterchangeError::message("TMX export requires a locale for the selected target");
      }
      write_tmx_variant(xml, *header.target_locale, *unit.target);
    }
    for (const auto& [locale, text] : unit.targets) {
      if (!write_empty_targets && text.empty()) continue;
      write_tmx_variant(xml, locale, text);
    }
    xml.end("tu");
    return;
  }
  const std::string id = xliff_unit_id(unit);
  // White space is significant unless the unit says otherwise: tools that
  // apply XLIFF's default handling would trim and collapse the texts.
  const std::string* space = find_extension(unit.extensions, "space");
  const std::string* target = unit.target ? &*unit.target : nullptr;
  if (!target && header.target_locale && !unit.targets.empty()) {
    const std::string& wanted = *header.target_locale;
    for (const auto& [locale, text] : unit.targets) {
      if (!same_locale_tag(locale, wanted)) continue;
      if (target) {
        throw InterchangeError::message("translation unit " + quote_for_message(unit.unit_id) +
                                        " has duplicate targets for " + wanted);
      }
      target = &text;
    }
  }
  const std::optional<std::string_view> approval = target ? xliff_approval_for_status(unit.status) : std::nullopt;
  if (approval) {
    xml.start("trans-unit", {{"id", id},
                             {"xml:space", space && !space->empty() ? *space : kPreserveSpace},
                             {"approved", *approval}});
  } else {
    xml.start("trans-unit", {{"id", id}, {"xml:space", space && !space->empty() ? *space : kPreserveSpace}});
  }
  write_xliff_text_element(xml, "source", unit.source, std::nullopt);
  if (target) {
    write_xliff_text_element(xml, "target", *target, xliff_state_for_status(unit.status));
  }
  for (const std::string& note : unit.notes) write_xliff_text_element(xml, "note", note, std::nullopt);
  xml.end("trans-unit");
}

void end_interchange_document(XmlEventWriter& xml, bool is_xliff) {
  xml.end("body");
  if (is_xliff) {
    xml.end("file");
    xml.end("xliff");
  } else {
    xml.end("tmx");
  }
  xml.raw("\n");
}

void InterchangeWriter::finish() {
  end_interchange_document(xml_, is_xliff_);
  out_->finish();
}

}  // namespace tesra::interchange
