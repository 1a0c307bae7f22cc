// The PO writer: the header block assembled from a document's extensions,
// entries in a fixed line layout, and the whole export of a document.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "po_text.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po.hpp"
#include "tesra/text_format.hpp"

namespace tesra::po {

using text::NativeOutput;

void set_po_metadata_value(TextPairs& metadata, std::string_view key, std::string_view value) {
  for (auto& [k, v] : metadata) {
    if (k == key) {
      v = value;
      return;
    }
  }
  metadata.emplace_back(std::string(key), std::string(value));
}

std::vector<std::string> extension_lines(const ExtensionMap& extensions, const std::string& key) {
  std::vector<std::string> out;
  const auto it = extensions.find(key);
  if (it == extensions.end()) return out;
  detail::split_each(it->second, '\n', [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

bool is_gettext_domain_header_unit(const TextPairs& extensions) noexcept {
  for (const auto& [k, v] : extensions) {
    if (k == "xliff_restype" && v == "x-gettext-domain-header") return true;
  }
  return false;
}

void merge_gettext_domain_header_unit(ExtensionMap& extensions, const UnitRecord& unit) {
  const TextPairs pairs = parse_po_metadata_lines(unit.target ? *unit.target : unit.source);
  if (!pairs.empty()) extensions["po_metadata_json"] = encode_po_metadata_json(pairs);
  for (const auto& comment : unit.comments) {
    bool translator = false;
    for (const auto& [k, v] : comment.extensions) {
      if (k == "po_comment_kind") {
        translator = v == "translator";
        break;
      }
    }
    const std::string key =
        translator ? "po_header_translator_comments" : "po_header_extracted_comments";
    auto [it, inserted] = extensions.try_emplace(key, comment.context);
    if (!inserted) {
      it->second.push_back('\n');
      it->second += comment.context;
    }
  }
}

PoHeaderBlock build_po_export_header(const ExtensionMap& extensions,
                                     const std::optional<std::string>& target_locale) {
  PoHeaderBlock header;
  if (const auto it = extensions.find("po_metadata_json"); it != extensions.end()) {
    header.metadata = decode_po_metadata_object(it->second, "invalid po_metadata_json extension");
  }
  set_po_metadata_value(header.metadata, "Content-Type", "text/plain; charset=UTF-8");
  set_po_metadata_value(header.metadata, "Content-Transfer-Encoding", "8bit");
  if (target_locale) set_po_metadata_value(header.metadata, "Language", *target_locale);
  header.translator_comments = extension_lines(extensions, "po_header_translator_comments");
  header.extracted_comments = extension_lines(extensions, "po_header_extracted_comments");
  header.flags = extension_lines(extensions, "po_header_flags");
  header.previous = extension_lines(extensions, "po_header_previous");
  return header;
}

std::string escape_po_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string join_po_references(const std::vector<PoReference>& references) {
  std::string out;
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += references[i].file;
    if (!references[i].line.empty()) {
      out.push_back(':');
      out += references[i].line;
    }
  }
  return out;
}

namespace {

void write_comment_lines(NativeOutput& out, std::string_view prefix,
                         const std::vector<std::string>& list) {
  for (const auto& text : list) {
    detail::split_each(text, '\n', [&](std::string_view piece) {
      out.append(prefix);
      out.put(' ');
      out.append(piece);
      out.put('\n');
    });
  }
}

void write_flags(NativeOutput& out, const std::vector<std::string>& flags) {
  if (flags.empty()) return;
  out.append("#, ");
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(flags[i]);
  }
  out.put('\n');
}

void write_keyword(NativeOutput& out, std::string_view keyword, std::string_view value) {
  out.append(keyword);
  out.append(" \"");
  out.append(escape_po_string(value));
  out.append("\"\n");
}

}  // namespace

void write_po_header(NativeOutput& out, const PoHeaderBlock& header) {
  write_comment_lines(out, "#", header.translator_comments);
  write_comment_lines(out, "#.", header.extracted_comments);
  write_flags(out, header.flags);
  write_comment_lines(out, "#|", header.previous);
  out.append("msgid \"\"\nmsgstr \"\"\n");
  for (const auto& [key, value] : header.metadata) {
    out.put('"');
    out.append(escape_po_string(key));
    out.append(": ");
    out.append(escape_po_string(value));
    out.append("\\n\"\n");
  }
  out.put('\n');
}

void write_po_entry(NativeOutput& out, const PoEntry& entry) {
  write_comment_lines(out, "#", entry.translator_comments);
  write_comment_lines(out, "#.", entry.extracted_comments);
  if (!entry.references.empty()) {
    out.append("#: ");
    out.append(join_po_references(entry.references));
    out.put('\n');
  }
  write_flags(out, entry.flags);
  write_comment_lines(out, "#|", entry.previous);
  if (entry.msgctxt) write_keyword(out, "msgctxt", *entry.msgctxt);
  write_keyword(out, "msgid", entry.msgid);
  if (!entry.msgid_plural.empty()) {
    write_keyword(out, "msgid_plural", entry.msgid_plural);
    for (const auto& [n, text] : entry.msgstr_plural) {
      write_keyword(out, "msgstr[" + std::to_string(n) + "]", text);
    }
  } else {
    write_keyword(out, "msgstr", entry.msgstr);
  }
  out.put('\n');
}

SafeOutputFile open_po_output(const std::string& path) { return SafeOutputFile(path); }

std::uint64_t write_base_po_file(const std::string& path, const UnitBatch& units,
                                 const std::optional<std::string>& target_locale,
                                 const ExtensionMap& extensions, PoMode mode) {
  const PoHeaderBlock header = build_po_export_header(extensions, target_locale);
  const std::vector<PoEntry> entries =
      build_po_entries(units, target_locale, mode, po_plural_forms_nplurals(header.metadata));
  NativeOutput out(open_po_output(path));
  try {
    write_po_header(out, header);
    for (const auto& entry : entries) write_po_entry(out, entry);
    out.close();
  } catch (...) {
    out.close_quietly();
    throw;
  }
  return entries.size();
}

}  // namespace tesra::po
