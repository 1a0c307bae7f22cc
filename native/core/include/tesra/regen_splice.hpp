// The output of a regeneration that splices translations into the bytes of
// its original: everything between the places written is copied from the
// original as it stands.
//
//   RegenSplice splice(source_fd, out_fd, crlf);
//   splice.put(start, end, "<target>", escaped_text, "</target>");
//   splice.finish();   // the rest of the original, then flushes
//
// The original is read with pread, a window at a time from the offset the
// splice has reached, so the caller's own position in `source_fd` is left
// alone; the output is written at `out_fd`'s position. With `crlf` the line feeds of what is put
// in place are written as CR LF (the original's own bytes never change).
// IoError on a failed read or write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesra::interchange {

class RegenSplice {
 public:
  RegenSplice(int source_fd, int out_fd, bool crlf, std::uint64_t position = 0);
  RegenSplice(const RegenSplice&) = delete;
  RegenSplice& operator=(const RegenSplice&) = delete;

  // Copies the original up to `start`, then writes the three pieces in
  // place of its bytes [start, end). `start` is never before the end of
  // the last place put.
  void put(std::uint64_t start, std::uint64_t end, std::string_view before, std::string_view text,
           std::string_view after);
  // The original's bytes [start, end), copied up to `start` first (as put
  // copies them): a view of what the splice has read, else of `scratch`.
  // Valid until the next call.
  std::string_view original(std::uint64_t start, std::uint64_t end, std::string& scratch);
  // The original's bytes [start, end), wherever they lie, copying nothing:
  // a view of what the splice has read, else of `scratch`. Valid until the
  // next call.
  std::string_view peek(std::uint64_t start, std::uint64_t end, std::string& scratch) const;
  // Holds the output from the original's `offset` on (copied up to it
  // first) until `release`, so that the original's bytes copied there may
  // yet be changed. A hold over many megabytes is given up: the output is
  // written out as it stands.
  void hold(std::uint64_t offset);
  // Ends the hold; the copy of the original's bytes [start, end) made since
  // (none put in their place) replaced by `text`.
  void release();
  void release(std::uint64_t start, std::uint64_t end, std::string_view text);
  // Copies the rest of the original and writes out what is held.
  void finish();
  // Writes out what is held (the output's bytes so far).
  void flush();

 private:
  void copy_to(std::uint64_t offset);
  void flush_when_full();
  void append(std::string_view text);
  int source_fd_;
  int out_fd_;
  bool crlf_;
  std::uint64_t position_;
  std::string held_;
  // The original's bytes from window_start_ on, as one read gave them.
  std::string window_;
  std::uint64_t window_start_ = 0;
  // The hold: where in `held_` the original's bytes from `hold_offset_` on
  // were copied.
  std::optional<std::size_t> hold_at_;
  std::uint64_t hold_offset_ = 0;
};

}  // namespace tesra::interchange
