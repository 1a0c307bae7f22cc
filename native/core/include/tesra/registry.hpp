// UnitIdRegistry: remembers every unit id one operation has seen, each with a
// 64-bit counter, in bounded memory.
//
// It starts as an in-memory hash table (up to 16384 ids and 2 MiB of id
// text). Past either limit it moves itself into a disk table: the id texts
// back to back in one anonymous temporary file, a 32-byte entry per id
// (hash, text offset and length, counter) in insertion order in a second
// one, and an open-addressing table of 8-byte slots (24 bits of the id's
// hash and its entry number) in memory; a table above 8M slots (some 5.8
// million ids, 64 MiB) keeps its slots in a third anonymous file instead.
// The files are created in $TMPDIR (else /tmp) without a name, so they
// vanish when the registry is dropped. Hashes are SipHash-1-3 under a key
// drawn from the OS random source, so crafted ids cannot force long probe
// chains.
//
// Registering a new id reads nothing from the files (its hash bits match no
// slot of its probe chain); the texts and entries are appended through
// 64 KiB buffers. An entry, and then the id's text, is read back only when
// the hash bits match. Growing rebuilds the table from the entries, read in
// order. The process's memory therefore stays bounded (the slot table up to
// its limit, two 64 KiB buffers and an 8 KiB compare buffer) however many
// ids it holds.
//
// Usage (one owner, no lock of its own; run it without the interpreter lock):
//
//   tesra::UnitIdRegistry ids;
//   auto r = ids.register_id("u1", 2);        // r.inserted == true
//   r = ids.register_id("u1", 2);             // r.inserted == false, r.counter == 2
//   std::uint64_t n = ids.next_suffix("u1");  // n == 2, stored counter becomes 3
//   bool seen = ids.is_registered("u2");      // false
//
// Every operation throws tesra::IoError on failure: the operating system's
// errors (with errno) and the registry's own messages (error number 0):
//   "unit ID registry is unavailable after an I/O failure"   (move to disk failed; terminal)
//   "unit ID registry disk table is unavailable after an I/O failure" (disk op failed; terminal)
//   "unit ID registry table has no vacant slot"
//   "unit ID registry size overflow"
//   "unit ID is not registered"              (next_suffix of an absent id; state unchanged)
//   "unit ID suffix counter overflow"        (state unchanged)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tesra {

struct RegisterResult {
  bool inserted;          // true: the id was new and now holds the initial counter
  std::uint64_t counter;  // the stored counter (the initial one when inserted)
};

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// A fresh, unpredictable key for siphash13, so that crafted texts cannot
// force long probe runs in a hash table keyed with it.
std::pair<std::uint64_t, std::uint64_t> random_hash_key();

// Seams for tests; production code uses the defaults.
struct UnitIdRegistryOptions {
  std::size_t max_memory_entries = 16384;
  std::size_t max_memory_bytes = 2097152;
  // Replaces the disk table's hash of an id (the id's bytes plus 0xFF under
  // the table key); lets tests force collisions.
  std::function<std::uint64_t(std::string_view id)> disk_hash;
  // Most slots the disk table keeps in memory (8 bytes each); a larger
  // table keeps its slots in a file. Tests shrink it to use the file.
  std::uint64_t max_memory_slots = std::uint64_t{1} << 23;
  // Called before each disk-table file operation with its kind; a non-zero
  // return makes that operation fail with this errno. create_slots marks
  // each new table, read_slot and write_slot each entry access (growth reads
  // the entries once) and each slot access of a table kept in a file.
  enum class FileOp { create_slots, create_keys, read_slot, write_slot, write_keys, read_keys };
  std::function<int(FileOp)> inject_failure;
};

class UnitIdRegistry {
 public:
  UnitIdRegistry();
  explicit UnitIdRegistry(UnitIdRegistryOptions options);
  ~UnitIdRegistry();
  UnitIdRegistry(UnitIdRegistry&&) noexcept;
  UnitIdRegistry& operator=(UnitIdRegistry&&) noexcept;
  UnitIdRegistry(const UnitIdRegistry&) = delete;
  UnitIdRegistry& operator=(const UnitIdRegistry&) = delete;

  // Registers `id` with `initial_counter`, or reports the counter it already has.
  RegisterResult register_id(std::string_view id, std::uint64_t initial_counter);
  bool is_registered(std::string_view id);
  // Returns the id's counter n and stores n + 1.
  std::uint64_t next_suffix(std::string_view id);

  // Hints that `id` (or `ids`, in this order) is about to be registered:
  // on disk, their hashes are computed and the first slots of their probe
  // chains start loading, and the registrations that follow in the same
  // order use those hashes. Changes nothing visible and never fails.
  void prefetch(std::string_view id) noexcept;
  void prefetch(std::span<const std::string_view> ids) noexcept;

  // Introspection (tests, diagnostics).
  bool on_disk() const noexcept;
  std::uint64_t size() const noexcept;           // ids stored
  std::uint64_t disk_capacity() const noexcept;  // 0 while in memory

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesra
