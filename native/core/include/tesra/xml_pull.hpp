// The engine's own XML pull tokenizer.
//
// It hands out one event per call (tags, text, CDATA, comments, the XML
// declaration, processing instructions, the doctype, entity and character
// references, the end of input) with the byte offsets where each event
// starts and ends, raw tag names and raw attribute bytes. It processes no
// DTD, resolves no entity and never builds a tree, so memory stays bounded
// by the largest single event (a long text comes in pieces, a long comment,
// processing instruction or doctype is passed over).
//
// Input is read through a 64 KiB buffer. The document's encoding comes from
// a byte-order mark or the encoding label of the XML declaration (labels as
// the WHATWG Encoding Standard defines them); anything other than UTF-8 is
// transcoded to UTF-8 through ICU before it is tokenized, so every name,
// value and text the tokenizer hands out is UTF-8 bytes (validated by the
// caller) and offsets count bytes of that UTF-8 stream. `transcoded()` tells
// whether the offsets still equal file offsets.
//
// Line ends are normalised as XML requires before parsing: CR LF and a lone
// CR read as LF in every event's bytes (text, CDATA, attribute values,
// raw()), and tab, CR and LF in an attribute value read as spaces (a
// character reference such as "&#13;" stays a reference). Offsets still count
// the bytes as they stand in the stream, so a byte range taken from offsets
// must go through normalize_line_ends to agree with what the events hold.
//
// Well-formedness that the tokenizer checks: tag, comment, CDATA, PI and
// doctype syntax; names; attribute syntax and duplicate attributes; end tags
// matching the open start tag; "]]>" in text; reference syntax. Everything
// else (where a declaration may stand, text outside the root, unknown
// entities, character ranges) is left to the caller.
//
//   tesra::xml::PullParser parser(fd);               // fd stays the caller's
//   for (;;) {
//     auto kind = parser.next();                      // throws XmlSyntaxError
//     if (kind == tesra::xml::Event::End) break;
//     if (kind == tesra::xml::Event::StartTag)
//       for (auto it = parser.attributes(); auto a = it.next();) use(a->name, a->raw_value);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tesra::xml {

enum class Event : std::uint8_t {
  StartTag,
  EndTag,
  EmptyTag,
  Text,
  CData,
  Comment,
  Declaration,
  ProcessingInstruction,
  Doctype,
  Reference,
  End,
};

// A syntax or encoding error; what() is the tokenizer's description.
class XmlSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // between the quotes, references unresolved
};

// Walks the attributes of one tag. The tag was checked when it was read, so
// walking cannot fail.
class AttributeIterator {
 public:
  explicit AttributeIterator(std::string_view rest) : rest_(rest) {}
  std::optional<Attribute> next();

 private:
  std::string_view rest_;
};

// Source of raw bytes; returns 0 at the end, throws on a read failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* out, std::size_t capacity) = 0;
};

// A ByteSource over an open file descriptor (not owned). Read failures throw
// tesra::IoError.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read(char* out, std::size_t capacity) override;

 private:
  int fd_;
};

// A ByteSource over bytes in memory (tests, fuzzing).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* out, std::size_t capacity) override;

 private:
  std::string_view bytes_;
};

class PullParser {
 public:
  static constexpr std::size_t kReadBufferSize = 65536;

  explicit PullParser(ByteSource& source);
  // A parser over a source known to be small (a fragment in memory): its
  // buffer starts at `initial_buffer` bytes and grows as needed.
  PullParser(ByteSource& source, std::size_t initial_buffer);
  ~PullParser();
  PullParser(const PullParser&) = delete;
  PullParser& operator=(const PullParser&) = delete;

  // The next event. Views returned below stay valid until the next call.
  Event next();

  // Offsets of the current event in the (UTF-8) stream.
  std::uint64_t event_start() const noexcept { return event_start_; }
  std::uint64_t event_end() const noexcept { return event_end_; }

  // StartTag, EndTag, EmptyTag: the qualified name. ProcessingInstruction:
  // its target. Reference: the text between "&" and ";".
  std::string_view name() const noexcept { return name_; }
  // Text: the raw text (never holds "<" or "&"). CData, Comment: the content
  // between the delimiters; a comment longer than the read buffer is passed
  // over, never held: its raw() is empty and its content() only what makes
  // it malformed ("--", the first byte that is not UTF-8 or character XML
  // does not allow, a final "-"; empty when there is none), so that the
  // checks a caller makes of a comment's content tell the same.
  // ProcessingInstruction, Declaration, Doctype: the content after the name
  // / keyword; a processing instruction or doctype longer than the read
  // buffer is passed over as a long comment is: its raw() is empty, a PI's
  // name() its target, and the content() only the first byte that is not
  // UTF-8 or character XML does not allow (of a PI's target or content),
  // empty when there is none. An XML declaration, or a PI target, that
  // fills the read buffer is refused (XmlSyntaxError), never held.
  std::string_view content() const noexcept { return content_; }
  // The event's bytes as they stand in the stream, line ends normalised.
  std::string_view raw() const noexcept { return raw_; }
  // Start and empty-element tags only.
  AttributeIterator attributes() const { return AttributeIterator(attributes_); }
  // The raw attribute list of the tag (after its name).
  std::string_view attributes_raw() const noexcept { return attributes_; }

  // The encoding named by the byte-order mark or declaration (canonical
  // WHATWG name, "UTF-8" by default).
  const std::string& encoding() const noexcept { return encoding_; }
  bool transcoded() const noexcept { return decoder_ != nullptr; }

  // Gives memory back after a large event: the buffer returns to 64 KiB
  // when it has grown beyond `threshold` bytes.
  void shrink_buffer(std::size_t threshold = 1048576);
  std::size_t buffer_capacity() const noexcept { return buffer_.size(); }

  struct Decoder;

 private:
  bool fill(std::size_t need);  // ensure `need` bytes from pos_ (false: end of input)
  std::size_t read_utf8(char* out, std::size_t capacity);
  void detect_encoding();
  void switch_encoding(std::string_view label);
  Event read_markup();
  Event read_tag();
  Event read_end_tag();
  Event read_bang();
  Event read_comment();
  Event read_doctype();
  Event read_pi();
  Event pass_over_pi(std::size_t target_length);
  Event read_reference();
  Event read_text();
  std::size_t find(std::string_view needle, std::size_t from);
  [[noreturn]] void fail(const std::string& what) const;
  // Normalises the line ends of the `length` bytes at pos_ in place and
  // returns how many are kept.
  std::size_t normalize_event(std::size_t length) noexcept;
  void note_next_cr(std::size_t from, std::size_t to) noexcept;  // buffer indexes
  // Ends the event: its `length` stream bytes are consumed, the first `kept`
  // of them (after normalisation) are raw().
  void finish(std::size_t length, std::size_t kept);

  ByteSource& source_;
  std::unique_ptr<Decoder> decoder_;
  std::string encoding_ = "UTF-8";
  std::vector<char> buffer_;
  std::size_t pos_ = 0;  // next unread byte
  std::size_t end_ = 0;  // end of valid bytes
  bool eof_ = false;
  bool started_ = false;
  bool bom_ = false;
  std::uint64_t consumed_ = 0;  // stream offset of buffer_[0]
  // Stream offset of the first CR not yet normalised, found as bytes come in
  // and again after each event that held one (kNoCr: none in the buffer).
  static constexpr std::uint64_t kNoCr = ~std::uint64_t{0};
  std::uint64_t next_cr_ = kNoCr;
  std::uint64_t event_start_ = 0;
  std::uint64_t event_end_ = 0;
  std::string_view name_, content_, raw_, attributes_;
  std::string open_names_;              // names of open elements, back to back
  std::vector<std::uint32_t> open_ends_;  // end offset of each in open_names_
  std::string pending_pop_;              // name of the element an empty/end tag closed
  std::string comment_faults_;           // content() of a comment passed over
  std::string doctype_fault_;            // content() of a doctype passed over
  std::string pi_target_, pi_fault_;     // name() and content() of a PI passed over
};

// Resolves the five predefined entities and character references of a raw
// attribute value into `out` (appended). Throws XmlSyntaxError on a bad or
// unknown reference.
void unescape_value(std::string_view raw, std::string& out);
// A character reference's number ("#65", "#x41") as a code point; throws
// XmlSyntaxError when it is not a number or above U+10FFFF.
char32_t parse_char_reference(std::string_view name);
// The character of a predefined entity name (lt gt amp apos quot), or 0.
char predefined_entity(std::string_view name) noexcept;
// Turns CR LF and a lone CR into LF in place; returns the new size.
std::size_t normalize_line_ends(char* data, std::size_t size) noexcept;
void normalize_line_ends(std::string& text) noexcept;
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);
// The position of the first invalid UTF-8 sequence, or npos.
std::size_t find_invalid_utf8(std::string_view text) noexcept;

// The UTF-8 sequence whose lead byte (not ASCII) is s[0], with `left` bytes
// from there: its length, and its code point in `cp`; 0 when it is not
// UTF-8 (a stray byte, an overlong form, a surrogate, a code point past
// U+10FFFF, a sequence cut short).
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t left, std::uint32_t& cp) noexcept {
  const unsigned char c = s[0];
  std::size_t length;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (length > left) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return length;
}

// The canonical WHATWG encoding name of a label ("latin1" -> "windows-1252"),
// or empty for an unknown label. Matching is ASCII case-insensitive after
// trimming ASCII white space.
std::string_view whatwg_encoding_for_label(std::string_view label) noexcept;

// Transcodes `bytes` in the named WHATWG encoding to UTF-8; throws
// XmlSyntaxError on undecodable input. (Complex units of transcoded
// documents, tests.)
std::string transcode_to_utf8(std::string_view encoding, std::string_view bytes);

}  // namespace tesra::xml
