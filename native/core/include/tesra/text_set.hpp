// SpilledTextSet: tells a text never seen before from one seen already, for
// any number of texts, in memory that does not grow with them.
//
// The texts inserted last wait in an exact in-memory table (up to 16,384 of
// them and 1 MiB of text). When it is full they go to disk: their texts are
// appended to one anonymous temporary file, and their (hash, text place)
// records, sorted by hash, become a run of their own in another. Runs of
// like size are merged (a run is written O(log n) times in all), and each
// keeps in memory only the first hash of every block of 128 records. A Bloom
// filter of 2 MiB over every text on disk answers most lookups of a new text
// without reading anything; only texts it may hold (a text seen before, or a
// rare false positive) read one block of each run and, when the hash
// matches, the text itself. Hashes are SipHash-1-3 under a key drawn from
// the OS random source.
//
//   tesra::SpilledTextSet seen;
//   seen.insert("a");  // true
//   seen.insert("a");  // false
//
// Operations throw tesra::IoError when a temporary file cannot be made,
// written or read (the set is then unusable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tesra {

class SpilledTextSet {
 public:
  // `owner` names the set in the message of a temporary file it cannot
  // create ("<owner> could not create its temporary file in <dir>: ...").
  // `memory_texts`: how many texts wait in memory before they go to disk
  // (tests make it small).
  explicit SpilledTextSet(std::string_view owner = "text set", std::size_t memory_texts = 16384);
  ~SpilledTextSet();
  SpilledTextSet(SpilledTextSet&&) noexcept;
  SpilledTextSet& operator=(SpilledTextSet&&) noexcept;
  SpilledTextSet(const SpilledTextSet&) = delete;
  SpilledTextSet& operator=(const SpilledTextSet&) = delete;

  // Adds `text`; false when it was there already.
  bool insert(std::string_view text);

  // Introspection (tests, diagnostics).
  std::uint64_t size() const noexcept;
  std::size_t runs() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesra
