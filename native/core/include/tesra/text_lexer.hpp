// Lexical layer of the native text format: positioned diagnostics, the line
// source that turns file bytes into significant lines, the four line shapes
// and the four value kinds. Nothing here touches host objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tesra/io_error.hpp"

namespace tesra::text {

inline constexpr std::uint64_t kMaxLineBytes = 1048576;
// The message for a file whose lines end with CR alone: its first line then
// holds a CR (and, past 1 MiB, is too long), which must not be reported as
// anything the text says.
inline constexpr std::string_view kUnsupportedLineEnding =
    "unsupported line ending: lines must end with LF or CR LF";
inline constexpr std::uint64_t kMaxDepth = 16;
inline constexpr std::size_t kIoBufferBytes = 65536;

// ---------------------------------------------------------------- diagnostics

enum class NativeErrorCode : std::uint8_t {
  ReadFailure = 0,      // TSR001
  NotUtf8,              // TSR002
  LineTooLong,          // TSR003
  Indentation,          // TSR004
  MagicLine,            // TSR005
  SchemaVersion,        // TSR006
  DocumentBlock,        // TSR007
  MissingField,         // TSR008
  Duplicate,            // TSR009
  UnexpectedName,       // TSR010
  QuotedString,         // TSR011
  Integer,              // TSR012
  InvalidValue,         // TSR013
  LineShape,            // TSR014
  UnclosedBlock,        // TSR015
  NestingDepth,         // TSR016
  ValueKind,            // TSR017
};

// "TSR001" .. "TSR017".
std::string_view native_error_code_text(NativeErrorCode code);

struct NativePosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const NativePosition&, const NativePosition&) = default;
};

struct NativeSpan {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  NativePosition start;
  NativePosition end;
  static NativeSpan at(NativePosition p) { return {p.offset, p.offset, p, p}; }
};

struct NativeDiagnostic {
  NativeErrorCode code = NativeErrorCode::ReadFailure;
  std::string message;  // no trailing period, no position
  NativeSpan span;

  // "CODE at line L, column C: message", the text the host exception carries.
  std::string host_message() const;
};

// An input/output failure that is not a positioned diagnostic (the file
// cannot be opened), with the path concerned when there is one.
struct NativeIoFailure {
  IoError error;
  std::optional<std::string> path;
};

// The error of every reading operation: a diagnostic or an I/O failure.
class NativeReadError : public std::exception {
 public:
  explicit NativeReadError(NativeDiagnostic d) : error_(std::move(d)) {}
  explicit NativeReadError(NativeIoFailure f) : error_(std::move(f)) {}
  const NativeDiagnostic* diagnostic() const { return std::get_if<NativeDiagnostic>(&error_); }
  const NativeIoFailure* io_failure() const { return std::get_if<NativeIoFailure>(&error_); }
  const char* what() const noexcept override;

 private:
  std::variant<NativeDiagnostic, NativeIoFailure> error_;
  mutable std::string what_;
};

// The quoted form of a name, key, id or value inside a message: enclosed in
// quotation marks, with `"` and `\` escaped, NUL/tab/CR/LF as \0 \t \r \n,
// and characters that are not printable or that combine written as \u{hex}.
// A long text is clipped: its quoted prefix, then "... (N bytes)".
std::string quote_native(std::string_view text);

// Number of characters of valid UTF-8 text.
std::uint64_t count_characters(std::string_view text);
// Character column (1-based) of byte `offset` within `text`, which is valid UTF-8.
std::uint64_t column_of(std::string_view text, std::size_t offset);

[[noreturn]] void throw_diagnostic(NativeErrorCode code, std::string message, NativeSpan span);

// ------------------------------------------------------------------ lines

// One significant line. Its text is read where it stands in the source's
// buffer when it lies there whole, else gathered in `spill`; either way it
// is valid until the next read into this line.
struct NativeLine {
  std::string_view text;
  std::string spill;
  std::uint64_t number = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t indent = 0;
  std::uint64_t depth = 0;
  std::uint64_t content_len = 0;
  bool ascii = true;  // no byte above 0x7F: columns are byte positions
  // Bytes of the text that are not the first of their character: its
  // length in characters is its length in bytes less these.
  std::uint64_t trailing_bytes = 0;

  std::string_view content() const { return text.substr(indent, content_len); }
  // The span over the content, from its first to its last character.
  NativeSpan content_span() const;
  // A point diagnostic position at byte `offset` within the content.
  NativePosition position_in_content(std::size_t offset) const;
};

// Reads one open file sequentially through a fixed buffer. The file
// descriptor is owned: it is closed when the source is destroyed.
class LineSource {
 public:
  explicit LineSource(int fd, std::uint64_t max_line_bytes = kMaxLineBytes,
                      std::uint64_t max_depth = kMaxDepth);
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Opens `path` for reading. Throws NativeReadError holding an I/O failure
  // (with the path) when it cannot, or when the path holds a NUL character.
  static int open_for_reading(const std::string& path);

  // The next significant line (comment and blank lines skipped), or false at
  // the end of the input. Diagnostics are thrown as NativeReadError.
  bool read_line(NativeLine& line);

  // Position of the line after the last one, where end-of-input errors point.
  NativePosition end_position() const { return {lines_read_ + 1, 1, offset_}; }

  std::uint64_t max_depth() const { return max_depth_; }

  // Whether the input is a regular file (reads never wait on a writer).
  bool regular_file() const;

 private:
  // The line so far (in its spill) plus the buffered bytes hold more than
  // the limit.
  [[noreturn]] void throw_line_too_long(const NativeLine& line);
  // Gathers a line that runs past the buffered bytes into its spill, reading
  // on; false at the end of the input with nothing gathered.
  bool read_spilled_line(NativeLine& line);

  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t max_line_bytes_;
  std::uint64_t max_depth_;
  std::uint64_t lines_read_ = 0;
  std::uint64_t offset_ = 0;
};

// ------------------------------------------------------------- line shapes

enum class NativeValueKind : std::uint8_t { QuotedString, Integer, Identifier, StringArray };

// The value kind as messages name it ("quoted string", "decimal integer", ...).
std::string_view native_value_kind_name(NativeValueKind kind);

struct NativeValue {
  NativeValueKind kind = NativeValueKind::QuotedString;
  std::string text;                // quoted string or identifier
  std::int64_t integer = 0;        // decimal integer
  std::vector<std::string> items;  // string array
};

enum class NativeShape : std::uint8_t { Property, NamedProperty, Block, NamedBlock };

std::string_view native_shape_name(NativeShape shape);

struct NativePropertyLine {
  std::string name;
  NativeShape shape = NativeShape::Property;
  std::string key;    // named property, named block
  NativeValue value;  // property, named property
  NativeSpan span;
  std::uint64_t depth = 0;  // depth of the line, so a block's entries sit at depth + 1
};

// One entry of a block, or its closing brace.
struct NativeBlockItem {
  bool close = false;
  NativeSpan close_span;
  NativePropertyLine line;
};

// TSR004 unless the line stands at `expected_depth`.
void check_native_indentation(const NativeLine& line, std::uint64_t expected_depth);

// Parses a significant line into its shape; throws its diagnostic.
void parse_native_property_line(const NativeLine& line, NativePropertyLine& out);

// The next entry of a block whose entries stand at `expected_depth`.
void read_native_block_line(LineSource& source, NativeLine& scratch, std::uint64_t expected_depth,
                            std::string_view block_name, NativeBlockItem& out);

// Shape and kind accessors: each throws "{} must be a {}" (TSR014) or
// "{} requires a {}" (TSR017) on a mismatch.
void expect_native_shape(const NativePropertyLine& entry, NativeShape shape);
void expect_native_kind(const NativeValue& value, NativeValueKind kind, std::string_view field,
                        const NativeSpan& span);

// Byte length of the longest valid UTF-8 prefix of `bytes`; `ascii`, when
// given, tells whether that prefix holds ASCII only.
std::size_t valid_utf8_prefix(std::string_view bytes, bool* ascii = nullptr);
// The same, also counting in `trailing` the bytes of the valid prefix that
// are not the first of their character.
std::size_t valid_utf8_prefix(std::string_view bytes, bool& ascii, std::uint64_t& trailing);

}  // namespace tesra::text
