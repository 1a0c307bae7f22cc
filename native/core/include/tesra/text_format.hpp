// The native text format ("@tesra 1"): a magic line, one `document` block and
// top-level `unit "id" {` blocks. This header gives the reader that turns a
// file into a DocumentHeader and a stream of (unit id, UnitRecord) pairs, the
// canonical renderer and the writer that does the reverse, the writer's
// repeated-key checks and the per-locale projection of read units.
//
// Reading errors are thrown as text::NativeReadError (a positioned diagnostic
// TSR001..TSR017, or an I/O failure when the file cannot be opened). Writing
// errors are thrown as tesra::IoError (create, write, flush, close) or as
// text::NativeValueError (a repeated key, a line above the limit).
#pragma once

#include <sys/types.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tesra/record.hpp"
#include "tesra/registry.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/text_lexer.hpp"

namespace tesra::text {

inline constexpr std::string_view kMagicLine = "@tesra 1";
inline constexpr std::string_view kDefaultFormatVersion = "0.1";

// ------------------------------------------------------------------ reading

// The block parsers, each reading up to and including its block's closing
// brace. `depth` is the depth of the block's own entries.
void check_native_magic_line(LineSource& source, NativeLine& scratch);
DocumentHeader parse_native_document_block(LineSource& source, NativeLine& scratch);
// A unit block's entries, into `unit`, which must be a new (default) record.
void parse_native_unit_block(LineSource& source, NativeLine& scratch, UnitRecord& unit);

// The line bound of a private spool, written and read back by the same
// process: no text a unit held in memory can reach it.
inline constexpr std::uint64_t kSpoolLineBytes = std::uint64_t{1} << 62;

// An open native text file, positioned after its document block.
class NativeTextReader {
 public:
  // Opens the file and reads the magic line and the document block; a line
  // longer than `max_line_bytes` is refused.
  explicit NativeTextReader(const std::string& path, std::uint64_t max_line_bytes = kMaxLineBytes);

  const DocumentHeader& header() const { return header_; }

  // The next top-level unit block; false at the end of the units (and on
  // every later call). Unit ids are kept unique through the reader's registry.
  bool next_unit(std::string& id, UnitRecord& unit);

  // Appends up to `max` next units to `out`, each parsed in its place there,
  // and returns how many; 0 at the end of the units (and on every later
  // call). A failure met after some units is thrown by the next call, so the
  // units before it are always handed out first. Not to be mixed with
  // next_unit().
  std::size_t read_units(UnitBatch& out, std::size_t max);

  // Whether the file is a regular file (reads never wait on a writer).
  bool regular_file() const { return source_.regular_file(); }

 private:
  // Parses up to `max` further units into `out` (at most one registry
  // window), then registers their ids together, so that the registry's
  // table loads for them overlap. Units whose ids are registered stay in
  // `out`; the first failure in file order (a repeated id counts before
  // anything after that unit line) is kept in failure_.
  void fill(UnitBatch& out, std::size_t max);
  // Registers one id; a repeat or a registry failure as its diagnostic.
  std::exception_ptr register_unit_id(const std::string& id, const NativeSpan& span);

  LineSource source_;
  NativeLine scratch_;
  NativePropertyLine unit_line_;
  DocumentHeader header_;
  UnitIdRegistry ids_;
  std::vector<NativeSpan> spans_;  // of the unit lines of one window, where errors about ids point
  std::vector<std::string_view> window_ids_;  // the ids of one window
  UnitBatch ready_;                // next_unit's units
  std::size_t ready_next_ = 0;
  std::exception_ptr failure_;
  bool ended_ = false;
};

// Projects a read unit onto one target locale, as per-locale outputs want it:
// the matching target's values move into the legacy single target and the
// per-locale targets are emptied. Returns false when the unit is to be skipped
// (no target for the locale and `include_missing` false).
bool project_unit_onto_locale(UnitRecord& unit, std::string_view locale,
                              const std::optional<std::string>& legacy_locale,
                              bool include_missing);

// ------------------------------------------------------------------ writing

// A failure of the writer that is the data's fault: a repeated key, or a
// rendered line above the limit. The host sees it as ValueError.
class NativeValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output file behind two 64 KiB buffers: a safe output (written to a
// temporary, put in place of its target by close), or a plain descriptor,
// which it owns. Once a buffer fills, a thread of the output's own writes it
// out while the other one fills; a failure of that write is thrown by the
// next call that hands a buffer over, flush or close.
class NativeOutput {
 public:
  explicit NativeOutput(SafeOutputFile file);
  explicit NativeOutput(int fd);
  ~NativeOutput();
  NativeOutput(const NativeOutput&) = delete;
  NativeOutput& operator=(const NativeOutput&) = delete;

  void append(std::string_view bytes) {
    if (bytes.size() <= buffer_.size() - len_) {
      std::memcpy(buffer_.data() + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
    } else {
      append_slow(bytes);
    }
  }
  void put(char c) {
    if (len_ == buffer_.size()) return put_slow(c);
    buffer_[len_++] = c;
  }
  void spaces(std::size_t n);
  // Writes out everything buffered and waits for it; throws IoError.
  void flush();
  // Flushes and closes (a safe output replaces its target); throws IoError.
  // On failure a safe output's temporary is removed.
  void close();
  // Ends the output ignoring every failure: a plain descriptor gets what is
  // buffered and is closed, a safe output's temporary is removed.
  void close_quietly() noexcept;
  bool is_open() const { return fd_ >= 0; }
  // The descriptor written to, -1 once closed. A safe output's temporary
  // can be read back through it (pread) once flush() has returned.
  int fd() const { return fd_; }
  // The longest line the line renderers write (kMaxLineBytes unless set).
  std::uint64_t max_line_bytes() const { return max_line_bytes_; }
  void set_max_line_bytes(std::uint64_t bytes) { max_line_bytes_ = bytes; }

 private:
  struct Background;
  void append_slow(std::string_view bytes);
  void put_slow(char c);
  // The full buffer goes to the writer thread (started on first use) once
  // it is done with the previous one; the other buffer becomes the current.
  void hand_off();
  void wait_written();
  void stop_background() noexcept;
  void write_out(const char* data, std::size_t size) const;
  std::optional<SafeOutputFile> file_;
  int fd_;
  std::vector<char> buffer_;
  std::size_t len_ = 0;
  std::unique_ptr<Background> background_;
  std::uint64_t max_line_bytes_ = kMaxLineBytes;
};

// Line renderers: each writes complete lines at `depth` (two spaces a level)
// ending in LF, or throws NativeValueError "canonical line is N bytes;
// maximum is 1048576 bytes" (the output's max_line_bytes) having written
// nothing of the line.
void write_native_block_open(NativeOutput& out, std::size_t depth, std::string_view name,
                             std::optional<std::string_view> key = std::nullopt);
void write_native_block_close(NativeOutput& out, std::size_t depth);
void write_native_string_property(NativeOutput& out, std::size_t depth, std::string_view name,
                                  std::string_view text);
void write_native_integer_property(NativeOutput& out, std::size_t depth, std::string_view name,
                                   std::int64_t value);
void write_native_token_property(NativeOutput& out, std::size_t depth, std::string_view name,
                                 std::string_view token);
void write_native_keyed_pairs(NativeOutput& out, std::size_t depth, std::string_view name,
                              const TextPairs& pairs);
void write_native_string_array_property(NativeOutput& out, std::string_view name,
                                        const std::vector<std::string>& items);
// Byte length of the quoted form of `text`, and the quoted form itself.
std::size_t escaped_string_length(std::string_view text);
void write_native_escaped_string(NativeOutput& out, std::string_view text);

void write_native_document_header(NativeOutput& out, const DocumentHeader& header);
void write_native_unit(NativeOutput& out, std::string_view unit_id, const UnitRecord& unit);

// The writer's check that every keyed collection of a unit holds each key
// once; throws NativeValueError "duplicate key K in PATH" for the first repeat.
void validate_native_unit_keys(std::string_view unit_id, const UnitRecord& unit);
// The same for the document's extension pairs (path "document.extensions").
void validate_native_header_keys(const DocumentHeader& header);

// A unit on its way to the render thread of a NativeTextWriter.
struct QueuedUnit {
  std::string id;
  UnitRecord unit;
  std::size_t bytes = 0;  // about how many bytes of text the unit holds
};

// Writes `path` through a safe output (SafeOutputFile): the magic line and
// the document block go to a private temporary beside it, `finish` puts the
// complete file in place of `path`, and a writer abandoned or failed removes
// the temporary, leaving `path` as it was. `durable` false skips the fsyncs
// (for spool files); `max_line_bytes` is the longest line written (a private
// spool, read back with the same bound, takes texts of any length).
//
// Units can also be queued: the caller fills the record `next_unit` gives
// (a record of an earlier unit, whose storage is used again) and calls
// `queue_next`, which registers the id and checks the unit at once, so that
// every error that is the data's fault is thrown by the call that queues
// the unit. A thread of the writer's own renders queued units in batches
// while the caller reads the next ones; at most two batches wait for it, and
// only records of small units are kept for reuse, so memory stays bounded.
// A failure of that thread (an I/O error) is thrown by a later call.
class NativeTextWriter {
 public:
  NativeTextWriter(std::string path, const DocumentHeader& header, bool durable = true,
                   std::uint64_t max_line_bytes = kMaxLineBytes);
  // A writer still open at destruction abandons its file: closed and removed.
  ~NativeTextWriter();
  NativeTextWriter(const NativeTextWriter&) = delete;
  NativeTextWriter& operator=(const NativeTextWriter&) = delete;

  const std::string& path() const { return path_; }

  // Registers the id, checks the unit's keys and appends its block, after
  // every queued unit. After a throw the file is unfinished and the id may
  // be registered: the owner tears the writer down and writes nothing more.
  void write(std::string_view unit_id, const UnitRecord& unit);
  // The record to read the next queued unit into. It holds the values of an
  // earlier unit: the caller sets every field.
  QueuedUnit& next_unit();
  // Registers the id of the unit in `next_unit()` and checks its keys, as
  // `write` does, and queues it. True when the caller must call `hand_over`
  // next: a batch is full, or the unit holds a text long enough to come near
  // the line limit, which is rendered at once, so that a line above the
  // limit is thrown by that call too. Never waits for the render thread.
  bool queue_next();
  // Hands the full batch to the render thread, or renders the long unit
  // after every unit queued before it; may wait for the thread and the file.
  void hand_over();
  // A hint that `unit_id` comes next: its registry lookup starts while the
  // caller still prepares the unit. Changes nothing.
  void prefetch_unit_id(std::string_view unit_id) noexcept { ids_.prefetch(unit_id); }
  // Writes out every unit and the buffer and puts the file in place of the
  // path; on failure the temporary is removed and the error thrown.
  void finish();
  // Ends the writer without a file: the render thread stops, the temporary
  // is removed, the path is as it was. Does nothing once the writer has
  // finished or been abandoned.
  void abandon() noexcept;

  struct Batch {
    std::vector<QueuedUnit> units;  // the first `count` are queued
    std::size_t count = 0;
    std::size_t bytes = 0;
  };

 private:
  struct RenderThread;
  void check(std::string_view unit_id, const UnitRecord& unit);
  // Hands the units in `pending_` to the render thread.
  void hand_off();
  // Waits until every unit handed over is written; throws the thread's failure.
  void drain();
  void stop_rendering() noexcept;

  std::string path_;
  std::unique_ptr<NativeOutput> out_;
  UnitIdRegistry ids_;
  Batch pending_;
  bool long_unit_ = false;  // next_unit() holds a checked unit to render at once
  std::unique_ptr<RenderThread> render_;  // started by the first batch handed over
  bool removed_or_finished_ = false;
};

}  // namespace tesra::text
