// Canonical rendering of the native text format and the file writer. Each
// line's length is computed from its parts before its first byte is written,
// so a line above the limit leaves nothing of itself in the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "messages.hpp"
#include "tesra/codecs.hpp"
#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"
#include "tesra/text_format.hpp"

namespace tesra::text {

namespace {

void check_line_length(const NativeOutput& out, std::size_t length) {
  if (length > out.max_line_bytes()) {
    throw NativeValueError(format_message("canonical line is {} bytes; maximum is {} bytes",
                                std::to_string(length), std::to_string(out.max_line_bytes())));
  }
}

// Escape of one byte of the quoted form, or nullptr for a byte written as is.
const char* short_escape(unsigned char b) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

struct IntegerText {
  char buf[24];
  std::size_t size;
  explicit IntegerText(std::int64_t v) {
    size = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
  std::string_view view() const { return {buf, size}; }
};

void begin_line(NativeOutput& out, std::size_t depth, std::string_view name) {
  out.spaces(depth * 2);
  out.append(name);
}

}  // namespace

// ------------------------------------------------------------------ output

// The writer thread of a NativeOutput: writes one full buffer while the
// renderer fills the other. Started by the first buffer that fills, so a
// small output never starts it.
struct NativeOutput::Background {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> data;  // the buffer being written
  std::size_t size = 0;
  bool busy = false;  // data holds bytes to write
  bool stop = false;
  std::exception_ptr error;  // the first failure; nothing is written after it
  std::thread thread;
};

namespace {

// Each full buffer wakes the writer thread: once an output outgrows its
// first buffer, larger ones keep the hand-offs (and the writes) few.
constexpr std::size_t kLongOutputBufferBytes = std::size_t{1} << 20;

}  // namespace

NativeOutput::NativeOutput(SafeOutputFile file)
    : file_(std::move(file)), fd_(file_->fd()), buffer_(kIoBufferBytes) {}

NativeOutput::NativeOutput(int fd) : fd_(fd), buffer_(kIoBufferBytes) {}

NativeOutput::~NativeOutput() {
  stop_background();
  if (fd_ >= 0 && !file_) ::close(fd_);
}

void NativeOutput::write_out(const char* data, std::size_t size) const {
  try {
    write_all(fd_, data, size);
  } catch (const IoError& e) {
    if (!file_) throw;
    throw IoError(e.what(), e.error_number(), file_->target());
  }
}

void NativeOutput::hand_off() {
  if (!background_) {
    background_ = std::make_unique<Background>();
    background_->data.resize(kLongOutputBufferBytes);
    Background* bg = background_.get();
    bg->thread = std::thread([this, bg] {
      std::unique_lock lock(bg->mutex);
      for (;;) {
        bg->changed.wait(lock, [bg] { return bg->busy || bg->stop; });
        if (!bg->busy) return;
        if (!bg->error) {
          lock.unlock();
          std::exception_ptr error;
          try {
            write_out(bg->data.data(), bg->size);
          } catch (...) {
            error = std::current_exception();
          }
          lock.lock();
          bg->error = error;
        }
        bg->busy = false;
        bg->changed.notify_all();
      }
    });
  }
  Background& bg = *background_;
  std::unique_lock lock(bg.mutex);
  bg.changed.wait(lock, [&bg] { return !bg.busy; });
  // On a failure what was buffered is dropped: the file is abandoned anyway.
  const std::size_t n = len_;
  len_ = 0;
  if (bg.error) std::rethrow_exception(bg.error);
  std::swap(buffer_, bg.data);
  bg.size = n;
  bg.busy = true;
  bg.changed.notify_all();
  lock.unlock();
  // The first buffer, once written, comes back as small as it started.
  if (buffer_.size() < kLongOutputBufferBytes) buffer_.resize(kLongOutputBufferBytes);
}

void NativeOutput::wait_written() {
  if (!background_) return;
  Background& bg = *background_;
  std::unique_lock lock(bg.mutex);
  bg.changed.wait(lock, [&bg] { return !bg.busy; });
  if (bg.error) std::rethrow_exception(bg.error);
}

void NativeOutput::stop_background() noexcept {
  if (!background_) return;
  {
    std::lock_guard lock(background_->mutex);
    background_->stop = true;
  }
  background_->changed.notify_all();
  background_->thread.join();
  background_.reset();
}

void NativeOutput::spaces(std::size_t n) {
  while (n > 0) {
    if (len_ == buffer_.size()) hand_off();
    const std::size_t k = std::min(n, buffer_.size() - len_);
    std::memset(buffer_.data() + len_, ' ', k);
    len_ += k;
    n -= k;
  }
}

void NativeOutput::append_slow(std::string_view bytes) {
  if (len_ > 0) hand_off();
  if (bytes.size() >= buffer_.size()) {
    wait_written();
    write_out(bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  len_ = bytes.size();
}

void NativeOutput::put_slow(char c) {
  hand_off();
  buffer_[len_++] = c;
}

void NativeOutput::flush() {
  wait_written();
  if (len_ == 0) return;
  // On a failure what was buffered is dropped: the file is abandoned anyway.
  const std::size_t n = len_;
  len_ = 0;
  write_out(buffer_.data(), n);
}

void NativeOutput::close() {
  try {
    flush();
  } catch (...) {
    close_quietly();
    throw;
  }
  stop_background();
  const int fd = fd_;
  fd_ = -1;
  if (file_) {
    file_->commit();  // removes the temporary itself on failure
    return;
  }
  if (::close(fd) != 0 && errno != EINTR) throw IoError::from_errno(errno);
}

void NativeOutput::close_quietly() noexcept {
  if (fd_ < 0) return;
  if (file_) {
    stop_background();
    file_->discard();
    fd_ = -1;
    return;
  }
  try {
    flush();
  } catch (...) {
  }
  stop_background();
  ::close(fd_);
  fd_ = -1;
}

// --------------------------------------------------------------- renderers

std::size_t escaped_string_length(std::string_view text) {
  std::size_t length = text.size() + 2;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      length += 1;
    } else if (b < 0x20) {
      length += short_escape(b) ? 1 : 5;
    }
  }
  return length;
}

namespace {

// The most the quoted form of `text` can take: every byte written as a
// six-byte escape, and the two quotes.
std::size_t escaped_length_bound(const NativeOutput& out, std::string_view text) {
  return text.size() > out.max_line_bytes() ? out.max_line_bytes() + 1 : text.size() * 6 + 2;
}

// Whether a line of `fixed` bytes plus the quoted form of `text` stays within
// the limit whatever `text` holds; only lines that might not are measured.
bool escaped_fits(const NativeOutput& out, std::size_t fixed, std::string_view text) {
  return fixed + escaped_length_bound(out, text) <= out.max_line_bytes();
}

}  // namespace

void write_native_escaped_string(NativeOutput& out, std::string_view text) {
  out.put('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (const char* esc = short_escape(b)) {
      out.append(esc);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(std::string_view(u, 6));
    }
  }
  out.append(text.substr(run));
  out.put('"');
}

void write_native_block_open(NativeOutput& out, std::size_t depth, std::string_view name,
                             std::optional<std::string_view> key) {
  check_line_length(out, depth * 2 + name.size() + 2 + (key ? 1 + escaped_string_length(*key) : 0));
  begin_line(out, depth, name);
  if (key) {
    out.put(' ');
    write_native_escaped_string(out, *key);
  }
  out.append(" {\n");
}

void write_native_block_close(NativeOutput& out, std::size_t depth) {
  out.spaces(depth * 2);
  out.append("}\n");
}

void write_native_string_property(NativeOutput& out, std::size_t depth, std::string_view name,
                                  std::string_view text) {
  const std::size_t fixed = depth * 2 + name.size() + 3;
  if (!escaped_fits(out, fixed, text)) check_line_length(out, fixed + escaped_string_length(text));
  begin_line(out, depth, name);
  out.append(" = ");
  write_native_escaped_string(out, text);
  out.put('\n');
}

void write_native_integer_property(NativeOutput& out, std::size_t depth, std::string_view name,
                                   std::int64_t value) {
  const IntegerText digits(value);
  check_line_length(out, depth * 2 + name.size() + 3 + digits.size);
  begin_line(out, depth, name);
  out.append(" = ");
  out.append(digits.view());
  out.put('\n');
}

void write_native_token_property(NativeOutput& out, std::size_t depth, std::string_view name,
                                 std::string_view token) {
  check_line_length(out, depth * 2 + name.size() + 3 + token.size());
  begin_line(out, depth, name);
  out.append(" = ");
  out.append(token);
  out.put('\n');
}

void write_native_keyed_pairs(NativeOutput& out, std::size_t depth, std::string_view name,
                              const TextPairs& pairs) {
  for (const auto& [key, value] : pairs) {
    const std::size_t fixed = depth * 2 + name.size() + 4 + escaped_length_bound(out, key);
    if (!escaped_fits(out, fixed, value)) {
      check_line_length(out, depth * 2 + name.size() + 1 + escaped_string_length(key) + 3 +
                        escaped_string_length(value));
    }
    begin_line(out, depth, name);
    out.put(' ');
    write_native_escaped_string(out, key);
    out.append(" = ");
    write_native_escaped_string(out, value);
    out.put('\n');
  }
}

void write_native_string_array_property(NativeOutput& out, std::string_view name,
                                        const std::vector<std::string>& items) {
  std::size_t length = 2 + name.size() + 4 + 1 + (items.size() - 1) * 2;
  for (const auto& item : items) length += escaped_string_length(item);
  check_line_length(out, length);
  begin_line(out, 1, name);
  out.append(" = [");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    write_native_escaped_string(out, items[i]);
  }
  out.append("]\n");
}

// ------------------------------------------------------------ block writers

namespace {

void optional_string(NativeOutput& out, std::size_t depth, std::string_view name,
                     const std::optional<std::string>& value) {
  if (value) write_native_string_property(out, depth, name, *value);
}

void optional_integer(NativeOutput& out, std::size_t depth, std::string_view name,
                      const std::optional<std::int64_t>& value) {
  if (value) write_native_integer_property(out, depth, name, *value);
}

void write_status(NativeOutput& out, std::size_t depth, StatusCode status) {
  if (status == kStatusUnknown) return;
  if (const auto name = status_name(status)) write_native_token_property(out, depth, "status", *name);
}

void write_meta(NativeOutput& out, std::size_t depth, const MetaRecord& meta) {
  write_native_block_open(out, depth, "meta");
  optional_integer(out, depth + 1, "usage_count", meta.usage_count);
  optional_string(out, depth + 1, "last_used", meta.last_used);
  optional_string(out, depth + 1, "first_used", meta.first_used);
  optional_string(out, depth + 1, "created", meta.created);
  optional_string(out, depth + 1, "updated", meta.updated);
  optional_integer(out, depth + 1, "max_length", meta.max_length);
  optional_integer(out, depth + 1, "min_length", meta.min_length);
  write_native_keyed_pairs(out, depth + 1, "extension", meta.extensions);
  write_native_block_close(out, depth);
}

void write_plural(NativeOutput& out, std::size_t depth, const PluralRecord& plural) {
  write_native_block_open(out, depth, "plural");
  write_native_string_property(out, depth + 1, "variant", plural.variant);
  optional_integer(out, depth + 1, "count", plural.count);
  if (plural.category) {
    if (const auto name = plural_category_name(*plural.category)) {
      write_native_token_property(out, depth + 1, "category", *name);
    }
  }
  write_native_keyed_pairs(out, depth + 1, "extension", plural.extensions);
  write_native_block_close(out, depth);
}

void write_comment(NativeOutput& out, std::size_t depth, const CommentRecord& comment) {
  write_native_block_open(out, depth, "comment");
  write_native_string_property(out, depth + 1, "context", comment.context);
  optional_string(out, depth + 1, "timestamp", comment.timestamp);
  if (comment.origin) {
    const OriginRecord& origin = *comment.origin;
    write_native_block_open(out, depth + 1, "origin");
    optional_string(out, depth + 2, "system", origin.system);
    optional_string(out, depth + 2, "project", origin.project);
    optional_string(out, depth + 2, "creator_id", origin.creator_id);
    write_native_keyed_pairs(out, depth + 2, "extension", origin.extensions);
    write_native_block_close(out, depth + 1);
  }
  optional_string(out, depth + 1, "context_key", comment.context_key);
  write_native_keyed_pairs(out, depth + 1, "extension", comment.extensions);
  write_native_block_close(out, depth);
}

void write_context(NativeOutput& out, std::string_view name, const ContextRecord& context) {
  write_native_block_open(out, 1, name);
  optional_string(out, 2, "unit_id", context.unit_id);
  optional_string(out, 2, "source", context.source);
  optional_string(out, 2, "target", context.target);
  write_native_keyed_pairs(out, 2, "extension", context.extensions);
  write_native_block_close(out, 1);
}

void write_tag(NativeOutput& out, std::size_t depth, std::string_view name, const std::string& key,
               const TagRecord& tag) {
  write_native_block_open(out, depth, name, key);
  write_native_string_property(out, depth + 1, "id", tag.id);
  write_native_token_property(out, depth + 1, "type", tag_type_name(tag.type));
  write_native_keyed_pairs(out, depth + 1, "attribute", tag.attributes);
  if (!tag.attribute_data.empty()) {
    write_native_string_property(out, depth + 1, "attribute_data", tag.attribute_data);
  }
  if (tag.position != 0) write_native_integer_property(out, depth + 1, "position", tag.position);
  if (tag.order != 0) write_native_integer_property(out, depth + 1, "order", tag.order);
  optional_string(out, depth + 1, "pair_id", tag.pair_id);
  optional_string(out, depth + 1, "original_name", tag.original_name);
  optional_string(out, depth + 1, "original_text", tag.original_text);
  write_native_block_close(out, depth);
}

void write_parts(NativeOutput& out, std::size_t depth, std::string_view name,
                 const std::vector<PartRecord>& parts) {
  if (parts.empty()) return;
  write_native_block_open(out, depth, name);
  for (const PartRecord& part : parts) {
    if (const auto* text = std::get_if<TextPartRecord>(&part)) {
      write_native_string_property(out, depth + 1, "text", text->value);
    } else {
      write_native_string_property(out, depth + 1, "code", std::get<CodePartRecord>(part).ref);
    }
  }
  write_native_block_close(out, depth);
}

void write_unit_tags(NativeOutput& out, const TagsRecord& tags) {
  write_native_block_open(out, 1, "tags");
  for (const auto& [key, tag] : tags.source_tag_map) write_tag(out, 2, "source_tag", key, tag);
  for (const auto& [key, tag] : tags.target_tag_map) write_tag(out, 2, "target_tag", key, tag);
  write_parts(out, 2, "source_parts", tags.source_parts);
  write_parts(out, 2, "target_parts", tags.target_parts);
  write_native_block_close(out, 1);
}

void write_target(NativeOutput& out, const std::string& locale, const TargetRecord& target) {
  write_native_block_open(out, 1, "target", locale);
  optional_string(out, 2, "text", target.text);
  write_status(out, 2, target.status);
  if (target.tags) {
    write_native_block_open(out, 2, "tags");
    for (const auto& [key, tag] : target.tags->tag_map) write_tag(out, 3, "tag", key, tag);
    write_parts(out, 3, "parts", target.tags->parts);
    write_native_block_close(out, 2);
  }
  if (target.plural) write_plural(out, 2, *target.plural);
  if (!target.meta.empty()) write_meta(out, 2, target.meta);
  for (const auto& comment : target.comments) write_comment(out, 2, comment);
  write_native_keyed_pairs(out, 2, "extension", target.extensions);
  write_native_block_close(out, 1);
}

}  // namespace

void write_native_unit(NativeOutput& out, std::string_view unit_id, const UnitRecord& unit) {
  out.put('\n');
  write_native_block_open(out, 0, "unit", unit_id);
  write_native_string_property(out, 1, "source", unit.source);
  optional_string(out, 1, "target", unit.target);
  for (const auto& [locale, target] : unit.targets) write_target(out, locale, target);
  if (unit.plural) write_plural(out, 1, *unit.plural);
  if (unit.tags) write_unit_tags(out, *unit.tags);
  if (!unit.meta.empty()) write_meta(out, 1, unit.meta);
  write_status(out, 1, unit.status);
  for (const auto& comment : unit.comments) write_comment(out, 1, comment);
  if (unit.previous_context) write_context(out, "previous_context", *unit.previous_context);
  if (unit.next_context) write_context(out, "next_context", *unit.next_context);
  write_native_keyed_pairs(out, 1, "extension", unit.extensions);
  write_native_block_close(out, 0);
}

void write_native_document_header(NativeOutput& out, const DocumentHeader& h) {
  out.append(kMagicLine);
  out.put('\n');
  write_native_block_open(out, 0, "document");
  write_native_string_property(out, 1, "source_locale", h.source_locale);
  optional_string(out, 1, "target_locale", h.target_locale);
  if (!h.target_locales.empty()) write_native_string_array_property(out, "target_locales", h.target_locales);
  if (h.format_version != kDefaultFormatVersion) {
    write_native_string_property(out, 1, "format_version", h.format_version);
  }
  if (!h.export_origin.empty()) write_native_string_property(out, 1, "export_origin", h.export_origin);
  if (!h.export_timestamp.empty()) {
    write_native_string_property(out, 1, "export_timestamp", h.export_timestamp);
  }
  optional_string(out, 1, "source_language", h.source_language);
  optional_string(out, 1, "target_language", h.target_language);
  if (!h.target_languages.empty()) {
    write_native_string_array_property(out, "target_languages", h.target_languages);
  }
  write_native_keyed_pairs(out, 1, "extension", h.extensions);
  write_native_block_close(out, 0);
}

}  // namespace tesra::text
