// UnitIdRegistry: remembers every unit id one operation has seen, each with a
// 64-bit counter, in bounded memory.
//
// It starts as an in-memory hash table (up to 16384 ids and 2 MiB of id
// text). Past either limit it moves itself into a disk table: an
// open-addressing table of 32-byte slots in one anonymous temporary file and
// the id texts back to back in a second one, both created in $TMPDIR (else
// /tmp) without a name, so they vanish when the registry is dropped. Hashes
// are SipHash-1-3 under a key drawn from the OS random source, so crafted
// ids cannot force long probe chains.
//
// The slot file is reserved on disk when it is sized (a full disk fails
// there, with the OS error) and accessed with positioned reads and writes
// through a write-back cache of small pages (8 MiB by default: a table of up
// to 262144 slots, which holds about 180000 ids, is held whole). Beside it
// the table keeps one byte a slot in memory (vacant, or seven bits of the
// slot's hash; tables up to 2^26 slots), so that registering a new id reads
// no slot from the file; and a slot written while its page is not cached is
// kept aside, up to 65536 of them, then written out with the others in file
// order. Nothing of the file is mapped, so the process's memory stays
// bounded (the slot cache, the tags, the writes kept aside, a 64 KiB key
// write buffer and an 8 KiB compare buffer) however many ids it holds.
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

namespace tesra {

struct RegisterResult {
  bool inserted;          // true: the id was new and now holds the initial counter
  std::uint64_t counter;  // the stored counter (the initial one when inserted)
};

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// Seams for tests; production code uses the defaults.
struct UnitIdRegistryOptions {
  std::size_t max_memory_entries = 16384;
  std::size_t max_memory_bytes = 2097152;
  // Replaces the disk table's hash of an id (the id's bytes plus 0xFF under
  // the table key); lets tests force collisions.
  std::function<std::uint64_t(std::string_view id)> disk_hash;
  // Most bytes of the slot file the disk table keeps in memory (rounded
  // down to a power of two of its pages; at least one page). Tests shrink it
  // so that a small table exercises eviction.
  std::size_t slot_cache_bytes = 8388608;
  // Most slot writes kept aside (their pages not cached) before they go to
  // the file together (at least one). Tests shrink it to flush often.
  std::size_t max_pending_slots = 65536;
  // Called before each disk-table file operation with its kind; a non-zero
  // return makes that operation fail with this errno. read_slot and
  // write_slot mark each slot access (growth reads the old slots once).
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

  // Hints that `id` (or `ids`, in this order) is about to be registered.
  // Changes nothing and never fails; the slot cache serves probes without
  // help today, so it does nothing, but callers may keep giving it.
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
