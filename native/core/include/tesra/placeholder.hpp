// The placeholder engine: options and syntax names, detection of format-string
// placeholders in 45 syntaxes, canonical placeholder text and signatures, and
// reform of a stored translation against a new source.
//
// Conventions that hold for the whole engine:
// - Texts are UTF-8. Every position, length and limit counts bytes of the
//   UTF-8 form, and a range's end is exclusive. Host code converts its own
//   string offsets itself.
// - "Alphanumeric" means a character with the Unicode Alphabetic property, or
//   one whose Numeric_Type is not None (decimal, digit or numeric), as ICU
//   reports them. ASCII letters and digits take a fast path with the same
//   answer. Grammar rules that say "letter" or "digit" mean ASCII only.
// - "White space" in trimming and splitting is the fixed list tab, LF, VT,
//   FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
//   U+202F, U+205F and U+3000.
// - The engine expects valid UTF-8. A host str that cannot be encoded (one
//   holding a lone surrogate) is refused by the binding layer before the
//   engine runs, with the host's UnicodeEncodeError (a ValueError) naming
//   the surrogate and its position; invalid bytes that reach the engine from
//   elsewhere are read one byte at a time and never fault.
// - Engine steps never throw for bad input: they return a value or an Error.
//   Only the binding layer turns an Error into a host exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tesra::placeholder {

// ---------------------------------------------------------------- errors

enum class ErrorKind : std::uint8_t {
  input_too_large,
  reformed_output_too_large,
  occurrence_limit_exceeded,
  placeholder_too_long,
  nesting_limit_exceeded,
  token_namespace_exhausted,
  duplicate_tag_map_key,
  duplicate_code_reference,
  dangling_code_reference,
  unreferenced_tag_map_entry,
  parts_text_mismatch,
  projection_metadata_present,
  invalid_projected_token,
  projected_sequence_mismatch,
  runtime_placeholder_without_text,
  unknown_projected_token,
  repeated_projected_token,
  missing_projected_token,
  misordered_inline_token,
  unknown_syntax,
  incompatible_signature,
  unmapped_target_placeholder,
  incompatible_target_placeholder,
};
inline constexpr std::size_t kErrorKindCount = 23;

// One engine failure: its kind and the values its message needs, already as
// text (numbers in plain decimal), in message order.
struct Error {
  ErrorKind kind;
  std::vector<std::string> args;
  friend bool operator==(const Error&, const Error&) = default;
};

std::string_view error_kind_name(ErrorKind kind) noexcept;
// The message of an error: its kind's template with the arguments filled in.
std::string format_error(const Error& error);

Error make_error(ErrorKind kind);
Error make_error(ErrorKind kind, std::string a);
Error make_error(ErrorKind kind, std::string a, std::string b);
Error make_error(ErrorKind kind, std::uint64_t a);
Error make_error(ErrorKind kind, std::uint64_t a, std::uint64_t b);

// A value or a failure.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// ---------------------------------------------------------------- syntaxes

using SyntaxIndex = std::uint8_t;
inline constexpr std::size_t kSyntaxCount = 45;

// Syntax indices in engine order (also the order of the host enumeration).
namespace syntax {
inline constexpr SyntaxIndex c_printf = 0, objective_c_printf = 1, cxx_printf = 2,
                             cxx_std_format = 3, python_percent = 4, python_brace = 5,
                             java_message_format = 6, java_formatter = 7,
                             icu_message_format_1 = 8, unicode_message_format_2 = 9,
                             dotnet_composite = 10, javascript_printf = 11,
                             ecmascript_template = 12, rust_format = 13, go_format = 14,
                             ruby_format = 15, php_printf = 16, shell_printf = 17,
                             awk_printf = 18, lua_printf = 19, object_pascal = 20,
                             modula2_printf = 21, d_format = 22, ocaml_printf = 23, qt_arg = 24,
                             qt_plural = 25, kde = 26, kde_kuit = 27, boost = 28, tcl_printf = 29,
                             perl_printf = 30, perl_brace = 31, scheme = 32, lisp = 33,
                             elisp = 34, librep = 35, smalltalk = 36, fluent = 37, mustache = 38,
                             handlebars = 39, shell_parameter = 40, swift_interpolation = 41,
                             gcc_internal = 42, gfc_internal = 43, ycp = 44;
}  // namespace syntax

enum class Kind : std::uint8_t {
  printf, brace, message, message2, qt, object_pascal, boost, tilde, fluent, mustache,
  ecmascript, shell, swift, compiler,
};
inline constexpr std::size_t kKindCount = 14;

enum class Role : std::uint8_t { value, width, precision, selector, markup };
enum class ValueType : std::uint8_t {
  any, string, integer, number, floating, character, date, time, pointer, count,
};

std::string_view syntax_name(SyntaxIndex index) noexcept;
Kind syntax_kind(SyntaxIndex index) noexcept;
std::string_view kind_name(Kind kind) noexcept;
std::string_view role_name(Role role) noexcept;
std::string_view value_type_name(ValueType type) noexcept;

// A syntax by any of its accepted names: white space around it is ignored,
// ASCII letters compare case-insensitively and '_' stands for '-'. Fails with
// unknown_syntax carrying the text exactly as given.
Result<SyntaxIndex> parse_syntax_name(std::string_view text);
// A syntax by a gettext flag base, with or without the "-format" suffix.
std::optional<SyntaxIndex> parse_gettext_format_flag(std::string_view text) noexcept;

// ---------------------------------------------------------------- options

inline constexpr std::uint64_t kDefaultMaxInputBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMaxOccurrences = 4096;
inline constexpr std::uint64_t kDefaultMaxPlaceholderBytes = 65536;
inline constexpr std::uint64_t kDefaultMaxNesting = 64;

struct Options {
  std::vector<SyntaxIndex> requested;  // in order, no repeats
  std::vector<SyntaxIndex> negated;    // in order, no repeats
  std::uint64_t max_input_bytes = kDefaultMaxInputBytes;
  std::uint64_t max_occurrences = kDefaultMaxOccurrences;
  std::uint64_t max_placeholder_bytes = kDefaultMaxPlaceholderBytes;
  std::uint64_t max_nesting = kDefaultMaxNesting;
  bool auto_detect = true;  // effective: only true while nothing is requested
  // Projection switches, set by the unit-level callers.
  bool runtime_placeholders = true;
  bool inline_placeholders = true;
  bool project_targets = true;

  bool is_negated(SyntaxIndex index) const noexcept;
  // In the requested list and not negated.
  bool is_requested(SyntaxIndex index) const noexcept;
};

// Why a set of options could not be built. Both causes reach the host as a
// ValueError with `message`; `error` is set for an unknown syntax name.
struct OptionsError {
  std::optional<Error> error;
  std::string message;
};

// Absent lists arrive as empty ones, absent limits as std::nullopt.
Result<Options, OptionsError> parse_placeholder_options(
    const std::vector<std::string>& syntaxes, const std::vector<std::string>& gettext_flags,
    bool auto_detect, std::optional<std::uint64_t> max_input_bytes = std::nullopt,
    std::optional<std::uint64_t> max_occurrences = std::nullopt,
    std::optional<std::uint64_t> max_placeholder_bytes = std::nullopt,
    std::optional<std::uint64_t> max_nesting = std::nullopt);

// ---------------------------------------------------------------- detection

struct Occurrence {
  SyntaxIndex syntax = 0;
  Role role = Role::value;
  ValueType value_type = ValueType::any;
  std::string key;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  // Where the key stands in the text; absent for an implicit key ("@0", ...).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> key_span;
  std::string original_text;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// Every placeholder of every syntax begins with one of these ASCII bytes
// (detection tries its scanners only there), so a text holding none of them
// has no placeholder whatever the options.
inline constexpr std::string_view kPlaceholderStartBytes = "$%\\{~";
// False when no placeholder can begin anywhere in `text`.
bool may_hold_placeholder(std::string_view text) noexcept;

// The placeholders of one text in text order, never overlapping. Fails with
// input_too_large, occurrence_limit_exceeded, placeholder_too_long or
// nesting_limit_exceeded, and then returns nothing found so far.
Result<std::vector<Occurrence>> detect_placeholders_in_text(std::string_view text,
                                                            const Options& options);

// ---------------------------------------------------------------- canonical

inline constexpr char kCanonicalMarker = '\x1f';

struct CanonicalText {
  std::string text;
  std::string signature;
  friend bool operator==(const CanonicalText&, const CanonicalText&) = default;
};

// Slots: occurrences of one kind with equal keys share one, numbered by
// first appearance.
std::vector<std::uint64_t> number_placeholder_slots(const std::vector<Occurrence>& occurrences);
void append_canonical_literal(std::string& out, std::string_view literal);
CanonicalText render_canonical_text(std::string_view text,
                                    const std::vector<Occurrence>& occurrences);
Result<CanonicalText> canonicalize_text(std::string_view text, const Options& options);

// ---------------------------------------------------------------- reform

struct ReformedTarget {
  std::string text;
  std::string signature;
  bool changed = false;
  friend bool operator==(const ReformedTarget&, const ReformedTarget&) = default;
};

Result<ReformedTarget> reform_candidate_target(std::string_view candidate_source,
                                               std::string_view candidate_target,
                                               std::string_view query_source,
                                               const Options& options);

}  // namespace tesra::placeholder
