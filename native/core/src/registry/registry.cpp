#include "tesra/registry.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "siphash.hpp"
#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"
#include "tesra/message_value.hpp"

namespace tesra {

namespace {

using FileOp = UnitIdRegistryOptions::FileOp;

constexpr std::uint64_t kSlotSize = 32;
constexpr std::uint64_t kMinCapacity = 1024;
constexpr std::uint64_t kCapacityLimit = std::uint64_t{1} << 59;
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 63;
constexpr std::size_t kWriteBufferSize = 65536;
constexpr std::size_t kCompareChunk = 8192;

const char* const kRegistryUnavailable = "unit ID registry is unavailable after an I/O failure";
const char* const kDiskUnavailable =
    "unit ID registry disk table is unavailable after an I/O failure";
const char* const kNoVacantSlot = "unit ID registry table has no vacant slot";
const char* const kSizeOverflow = "unit ID registry size overflow";
const char* const kNotRegistered = "unit ID is not registered";
const char* const kCounterOverflow = "unit ID suffix counter overflow";

std::pair<std::uint64_t, std::uint64_t> os_random_key() {
  std::uint64_t key[2];
  fill_os_random(key, sizeof key);
  return {key[0], key[1]};
}

// A fresh, unpredictable hash key. Registries are created often (one per
// repeated-key check of a unit), so the OS random source is asked once per
// thread and each key is SipHash of a counter under that secret seed.
std::pair<std::uint64_t, std::uint64_t> random_key() {
  thread_local const std::pair<std::uint64_t, std::uint64_t> seed = os_random_key();
  thread_local std::uint64_t counter = 0;
  const std::uint64_t n = ++counter;
  const std::string_view bytes(reinterpret_cast<const char*>(&n), sizeof n);
  return {siphash13(seed.first, seed.second, bytes), siphash13(seed.second, seed.first, bytes)};
}

struct KeyedHash {
  using is_transparent = void;
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(siphash13(k0, k1, s));
  }
};

using MemoryTable = std::unordered_map<std::string, std::uint64_t, KeyedHash, std::equal_to<>>;

MemoryTable fresh_memory_table() {
  const auto [k0, k1] = random_key();
  return MemoryTable(16, KeyedHash{k0, k1});
}

// An anonymous temporary file, closed when dropped.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(int fd) : fd_(fd) {}
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~TempFile() { reset(); }
  int fd() const { return fd_; }

  static TempFile create() { return TempFile(create_anonymous_file("unit ID registry")); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Reserves the file's blocks up front (its length becomes `size`, all zero),
// so that a full disk is reported here, as the OS error, and never later as
// a fault while the table's mapping is written.
void reserve(int fd, std::uint64_t size) {
  int e;
  while ((e = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
  }
  if (e != 0) throw IoError::from_errno(e);
}

// An id's record in the entry file, in insertion order: entry k lies at byte
// offset k * 32.
struct Entry {
  std::uint64_t hash = 0;
  std::uint64_t key_offset = 0;
  std::uint64_t key_length_plus_one = 0;
  std::uint64_t counter = 0;
};
static_assert(sizeof(Entry) == kSlotSize);

// A slot of the open-addressing table is one 64-bit word: 0 when vacant,
// else the top 24 bits of the id's hash above its entry number plus one.
// A probe compares those hash bits first, so a new id (most registrations)
// reads nothing from the files; an entry is read only when they match.
constexpr unsigned kEntryBits = 40;
constexpr std::uint64_t kEntryMask = (std::uint64_t{1} << kEntryBits) - 1;
// Entry numbers plus one must fit their 40 bits.
constexpr std::uint64_t kMaxEntries = kEntryMask - 1;
// Entries read back at once when the table grows (64 KiB).
constexpr std::uint64_t kEntryRun = 2048;

std::uint64_t slot_word(std::uint64_t hash, std::uint64_t entry) {
  return (hash & ~kEntryMask) | (entry + 1);
}
bool hash_bits_match(std::uint64_t word, std::uint64_t hash) {
  return (word & ~kEntryMask) == (hash & ~kEntryMask);
}
std::uint64_t entry_of(std::uint64_t word) { return (word & kEntryMask) - 1; }

std::uint64_t slot_file_size(std::uint64_t capacity) {
  if (capacity > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kSlotSize) {
    throw IoError("unit ID registry slot file size is out of range", EINVAL);
  }
  return capacity * kSlotSize;
}

std::uint64_t load_limit(std::uint64_t capacity) {
  // capacity * 7 / 10, the product saturating.
  if (capacity > std::numeric_limits<std::uint64_t>::max() / 7) {
    return std::numeric_limits<std::uint64_t>::max() / 10;
  }
  return capacity * 7 / 10;
}

// Zeroed memory for an in-memory slot table. The table is probed at random,
// one slot per id, so once it outgrows the caches each probe costs a TLB
// miss on top of the cache miss; a table of 2 MiB or more is therefore
// mapped on a 2 MiB boundary, where a kernel that hands out huge pages on
// its own keeps the whole table within a handful of TLB entries. It is not
// advised to use them: on a kernel that then compacts memory to find huge
// pages when they are first touched, a fragmented machine stalled a 2 MiB
// table's first touch by up to 0.18 s and a 64 MiB one's by up to 3 s,
// against 20 ms for the whole 64 MiB on small pages. The mapping comes
// zeroed, so the table is built without writing it.
class SlotMemory {
 public:
  SlotMemory() = default;
  explicit SlotMemory(std::uint64_t count) {
    if (count == 0) return;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t) - kHugePage) {
      throw std::bad_alloc();
    }
    size_ = count * sizeof(std::uint64_t);
    if (size_ < kHugePage) {
      small_.reset(new std::uint64_t[count]());
      words_ = small_.get();
      return;
    }
    // Over-map by one huge page and trim to the aligned part.
    const std::size_t mapped = size_ + kHugePage;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    if (aligned > start) ::munmap(p, aligned - start);
    const std::size_t tail = start + mapped - (aligned + size_);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size_), tail);
    words_ = reinterpret_cast<std::uint64_t*>(aligned);
    mapped_ = true;
  }
  SlotMemory(SlotMemory&& o) noexcept
      : small_(std::move(o.small_)),
        words_(std::exchange(o.words_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        mapped_(std::exchange(o.mapped_, false)) {}
  SlotMemory& operator=(SlotMemory&& o) noexcept {
    if (this != &o) {
      release();
      small_ = std::move(o.small_);
      words_ = std::exchange(o.words_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, false);
    }
    return *this;
  }
  SlotMemory(const SlotMemory&) = delete;
  SlotMemory& operator=(const SlotMemory&) = delete;
  ~SlotMemory() { release(); }

  std::uint64_t& operator[](std::uint64_t index) { return words_[index]; }
  const std::uint64_t& operator[](std::uint64_t index) const { return words_[index]; }

 private:
  static constexpr std::size_t kHugePage = std::size_t{1} << 21;

  void release() noexcept {
    if (mapped_) ::munmap(words_, size_);
    small_.reset();
    words_ = nullptr;
    size_ = 0;
    mapped_ = false;
  }

  std::unique_ptr<std::uint64_t[]> small_;
  std::uint64_t* words_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// The table's slots: in memory up to a fixed number of them (8 bytes each),
// beyond that in an anonymous file of their own, read and written one slot
// at a time, so that memory stays bounded however many ids there are.
class SlotArray {
 public:
  SlotArray() = default;
  SlotArray(std::uint64_t capacity, std::optional<TempFile> file) : capacity_(capacity) {
    if (file) {
      file_ = std::move(*file);
      reserve(file_.fd(), capacity * sizeof(std::uint64_t));
      ::posix_fadvise(file_.fd(), 0, 0, POSIX_FADV_RANDOM);
    } else {
      words_ = SlotMemory(capacity);
    }
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t mask() const { return capacity_ - 1; }
  bool in_memory() const { return file_.fd() < 0; }
  void prefetch(std::uint64_t index) const {
    if (in_memory()) __builtin_prefetch(&words_[index]);
  }

  std::uint64_t get(std::uint64_t index) const {
    if (in_memory()) return words_[index];
    std::uint64_t word;
    pread_all(file_.fd(), &word, sizeof word, index * sizeof word);
    return word;
  }
  void set(std::uint64_t index, std::uint64_t word) {
    if (in_memory()) {
      words_[index] = word;
      return;
    }
    pwrite_all(file_.fd(), &word, sizeof word, index * sizeof word);
  }

 private:
  std::uint64_t capacity_ = 0;
  SlotMemory words_;
  TempFile file_;
};

}  // namespace

std::pair<std::uint64_t, std::uint64_t> random_hash_key() { return random_key(); }

// ------------------------------------------------------------------ disk table

class DiskTable {
 public:
  DiskTable(const UnitIdRegistryOptions& options, std::uint64_t capacity) : options_(options) {
    slots_ = create_slots(capacity);
    entries_ = TempFile::create();
    fault(FileOp::create_keys);
    keys_ = TempFile::create();
    buffer_.reserve(kWriteBufferSize);
    pending_entries_.reserve(kWriteBufferSize / kSlotSize);
    std::tie(k0_, k1_) = random_key();
  }

  bool failed = false;

  std::uint64_t capacity() const { return slots_.capacity(); }
  std::uint64_t count() const { return count_; }

  std::uint64_t hash(std::string_view id) const {
    if (options_.disk_hash) return options_.disk_hash(id);
    SipHasher13 h(k0_, k1_);
    h.write(id.data(), id.size());
    const unsigned char terminator = 0xFF;
    h.write(&terminator, 1);
    return h.finish();
  }

  struct Probe {
    bool found;
    std::uint64_t index;  // the matching slot, or the vacant slot where the id would go
    std::uint64_t entry;  // the matching entry's number
    Entry slot;           // the matching entry
  };

  Probe lookup(std::string_view id, std::uint64_t h) {
    const std::uint64_t mask = slots_.mask();
    std::uint64_t index = h & mask;
    for (std::uint64_t step = 0; step < slots_.capacity(); ++step) {
      const std::uint64_t word = read_slot(index);
      if (word == 0) return {false, index, 0, Entry{}};
      if (hash_bits_match(word, h)) {
        const std::uint64_t number = entry_of(word);
        const Entry entry = read_entry(number);
        if (entry.hash == h && entry.key_length_plus_one == id.size() + 1 && key_equals(entry, id)) {
          return {true, index, number, entry};
        }
      }
      index = (index + 1) & mask;
    }
    throw IoError(kNoVacantSlot);
  }

  // Starts loading the first slot of the probe chain of hash `h`.
  void prefetch(std::uint64_t h) const { slots_.prefetch(h & slots_.mask()); }

  // For ids known to be distinct: the first vacant slot, no text compared.
  Probe lookup_vacant_only(std::uint64_t h) { return {false, find_vacant(h), 0, {}}; }

  // Stores a new id in the vacant slot the lookup found (searched again
  // when the table has to grow first).
  void insert_new(std::string_view id, std::uint64_t h, std::uint64_t counter,
                  std::uint64_t vacant_index) {
    if (load_limit(slots_.capacity()) < count_ + 1) {
      grow();
      vacant_index = find_vacant(h);
    }
    if (count_ >= kMaxEntries || append_offset_ > std::numeric_limits<std::uint64_t>::max() - id.size()) {
      throw IoError(kSizeOverflow);
    }
    const std::uint64_t offset = append_offset_;
    append_key(id);
    append_entry(Entry{h, offset, id.size() + 1, counter});
    write_slot(vacant_index, slot_word(h, count_));
    append_offset_ += id.size();
    count_ += 1;
  }

  void set_counter(std::uint64_t number, std::uint64_t counter) {
    fault(FileOp::write_slot);
    if (number >= flushed_entries_) {
      pending_entries_[number - flushed_entries_].counter = counter;
      return;
    }
    pwrite_all(entries_.fd(), &counter, sizeof counter, number * kSlotSize + offsetof(Entry, counter));
  }

 private:
  void fault(FileOp op) const {
    if (options_.inject_failure) {
      if (const int e = options_.inject_failure(op); e != 0) throw IoError::from_errno(e);
    }
  }

  // An all-vacant table of `capacity` slots: in memory when small enough,
  // else in a new anonymous file reserved on disk.
  SlotArray create_slots(std::uint64_t capacity) {
    slot_file_size(capacity);  // the range check of the entries' offsets
    fault(FileOp::create_slots);
    if (capacity <= options_.max_memory_slots) return SlotArray(capacity, std::nullopt);
    return SlotArray(capacity, TempFile::create());
  }

  std::uint64_t read_slot(std::uint64_t index) {
    if (!slots_.in_memory()) fault(FileOp::read_slot);
    return slots_.get(index);
  }

  void write_slot(std::uint64_t index, std::uint64_t word) {
    if (!slots_.in_memory()) fault(FileOp::write_slot);
    slots_.set(index, word);
  }

  std::uint64_t find_vacant(std::uint64_t h) {
    const std::uint64_t mask = slots_.mask();
    std::uint64_t index = h & mask;
    for (std::uint64_t step = 0; step < slots_.capacity(); ++step) {
      if (read_slot(index) == 0) return index;
      index = (index + 1) & mask;
    }
    throw IoError(kNoVacantSlot);
  }

  Entry read_entry(std::uint64_t number) {
    if (number >= flushed_entries_) return pending_entries_[number - flushed_entries_];
    fault(FileOp::read_slot);
    Entry entry;
    pread_all(entries_.fd(), &entry, sizeof entry, number * kSlotSize);
    return entry;
  }

  // Entries go to their file in order, through a 64 KiB buffer.
  void append_entry(const Entry& entry) {
    fault(FileOp::write_slot);
    if (pending_entries_.size() * kSlotSize >= kWriteBufferSize) flush_entries();
    pending_entries_.push_back(entry);
  }

  void flush_entries() {
    if (pending_entries_.empty()) return;
    pwrite_all(entries_.fd(), pending_entries_.data(), pending_entries_.size() * kSlotSize,
               flushed_entries_ * kSlotSize);
    flushed_entries_ += pending_entries_.size();
    pending_entries_.clear();
  }

  void flush_keys() {
    if (buffer_.empty()) return;
    fault(FileOp::write_keys);
    pwrite_all(keys_.fd(), buffer_.data(), buffer_.size(), flushed_offset_);
    flushed_offset_ += buffer_.size();
    buffer_.clear();
  }

  void append_key(std::string_view id) {
    if (buffer_.size() + id.size() > kWriteBufferSize) flush_keys();
    if (id.size() >= kWriteBufferSize) {
      fault(FileOp::write_keys);
      pwrite_all(keys_.fd(), id.data(), id.size(), flushed_offset_);
      flushed_offset_ += id.size();
    } else {
      buffer_.insert(buffer_.end(), id.begin(), id.end());
    }
  }

  bool key_equals(const Entry& entry, std::string_view id) {
    // A key still in the buffer is compared there.
    if (entry.key_offset >= flushed_offset_) {
      return std::memcmp(buffer_.data() + (entry.key_offset - flushed_offset_), id.data(), id.size()) == 0;
    }
    flush_keys();
    char chunk[kCompareChunk];
    std::uint64_t offset = entry.key_offset;
    std::size_t done = 0;
    while (done < id.size()) {
      const std::size_t n = std::min(kCompareChunk, id.size() - done);
      fault(FileOp::read_keys);
      pread_all(keys_.fd(), chunk, n, offset);
      if (std::memcmp(chunk, id.data() + done, n) != 0) return false;
      done += n;
      offset += n;
    }
    return true;
  }

  // Doubles the table. The entries hold every id's hash, so the new table
  // is filled from them, read in order; the old table goes first, so the
  // two never take memory together. The key file stays as it is.
  void grow() {
    const std::uint64_t capacity = slots_.capacity();
    const std::uint64_t new_capacity = capacity * 2;
    if (capacity > std::numeric_limits<std::uint64_t>::max() / 2 || new_capacity >= kCapacityLimit) {
      throw IoError(kSizeOverflow);
    }
    slots_ = SlotArray();
    slots_ = create_slots(new_capacity);
    fault(FileOp::read_slot);
    std::unique_ptr<Entry[]> run(new Entry[kEntryRun]);
    for (std::uint64_t first = 0; first < count_; first += kEntryRun) {
      const std::uint64_t n = std::min(kEntryRun, count_ - first);
      const std::uint64_t from_file = first < flushed_entries_ ? std::min(n, flushed_entries_ - first) : 0;
      if (from_file > 0) pread_all(entries_.fd(), run.get(), from_file * kSlotSize, first * kSlotSize);
      for (std::uint64_t i = from_file; i < n; ++i) run[i] = pending_entries_[first + i - flushed_entries_];
      // The slots are written at random: each is loaded a few entries ahead.
      constexpr std::uint64_t kAhead = 16;
      for (std::uint64_t i = 0; i < std::min(n, kAhead); ++i) prefetch(run[i].hash);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch(run[i + kAhead].hash);
        write_slot(find_vacant(run[i].hash), slot_word(run[i].hash, first + i));
      }
    }
  }

  const UnitIdRegistryOptions& options_;
  SlotArray slots_;
  TempFile entries_;
  std::vector<Entry> pending_entries_;   // entries not yet in their file
  std::uint64_t flushed_entries_ = 0;    // entries in their file; the buffer follows them
  TempFile keys_;
  std::vector<char> buffer_;
  std::uint64_t flushed_offset_ = 0;  // key-file length on disk; the buffer follows it
  std::uint64_t count_ = 0;
  std::uint64_t append_offset_ = 0;
  std::uint64_t k0_ = 0, k1_ = 0;
};

// ------------------------------------------------------------------ registry

struct UnitIdRegistry::Impl {
  UnitIdRegistryOptions options;
  MemoryTable memory = fresh_memory_table();
  std::size_t memory_bytes = 0;
  std::unique_ptr<DiskTable> disk;
  bool failed = false;

  void check_usable() const {
    if (failed) throw IoError(kRegistryUnavailable);
    if (disk && disk->failed) throw IoError(kDiskUnavailable);
  }

  // Runs a disk-table step; any I/O failure makes the disk table unusable.
  template <class F>
  auto on_disk(F&& step) {
    try {
      return step(*disk);
    } catch (const IoError&) {
      disk->failed = true;
      throw;
    }
  }

  // Hashes of the ids announced by prefetch, in the order they were
  // announced; each is used by the registration of that id, if it comes
  // next.
  std::vector<std::pair<std::string, std::uint64_t>> hinted;
  std::size_t hinted_next = 0;

  std::uint64_t disk_hash(std::string_view id) {
    if (hinted_next < hinted.size() && hinted[hinted_next].first == id) return hinted[hinted_next++].second;
    return disk->hash(id);
  }

  void hint(std::span<const std::string_view> ids) {
    hinted.resize(ids.size());
    hinted_next = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint64_t h = disk->hash(ids[i]);
      hinted[i].first.assign(ids[i]);
      hinted[i].second = h;
      disk->prefetch(h);
    }
  }

  RegisterResult disk_register(std::string_view id, std::uint64_t counter) {
    return on_disk([&](DiskTable& table) {
      const std::uint64_t h = disk_hash(id);
      const DiskTable::Probe probe = table.lookup(id, h);
      if (probe.found) return RegisterResult{false, probe.slot.counter};
      table.insert_new(id, h, counter, probe.index);
      return RegisterResult{true, counter};
    });
  }

  // A disk table holding the in-memory ids, with room for `target` ids
  // before it grows; the in-memory table is left as it is.
  std::unique_ptr<DiskTable> disk_table_of_memory(std::uint64_t target) const {
    std::uint64_t capacity = kMinCapacity;
    while (load_limit(capacity) < target) {
      capacity *= 2;
      if (capacity >= kCapacityLimit) throw IoError(kSizeOverflow);
    }
    auto table = std::make_unique<DiskTable>(options, capacity);
    for (const auto& [id, counter] : memory) {
      const std::uint64_t h = table->hash(id);
      // The ids are distinct: place each at the first vacant slot without
      // comparing texts.
      const DiskTable::Probe probe = table->lookup_vacant_only(h);
      table->insert_new(id, h, counter, probe.index);
    }
    return table;
  }

  // Room the disk table starts with: eight times the ids it takes over once
  // they are many, so that it does not grow again soon.
  std::uint64_t disk_target() const {
    std::uint64_t target = static_cast<std::uint64_t>(memory.size()) + 1;
    if (target >= 4096) {
      if (target > std::numeric_limits<std::uint64_t>::max() / 8) throw IoError(kSizeOverflow);
      target *= 8;
    }
    return target;
  }

  void take_disk_table(std::unique_ptr<DiskTable> table) {
    disk = std::move(table);
    memory = fresh_memory_table();
    memory_bytes = 0;
  }

  void move_to_disk() {
    try {
      take_disk_table(disk_table_of_memory(disk_target()));
    } catch (const IoError&) {
      failed = true;
      disk.reset();
      throw;
    }
  }

  void expect(std::uint64_t ids) {
    if (disk || failed || ids <= options.max_memory_entries) return;
    // No more room than a full in-memory table would get on its move, so
    // that a high guess costs no more memory than the usual course.
    const std::uint64_t full = static_cast<std::uint64_t>(options.max_memory_entries) + 1;
    const std::uint64_t usual = full >= 4096 && full <= std::numeric_limits<std::uint64_t>::max() / 8 ? full * 8 : full;
    take_disk_table(disk_table_of_memory(std::max(std::min(ids, usual), disk_target())));
  }
};

UnitIdRegistry::UnitIdRegistry() : UnitIdRegistry(UnitIdRegistryOptions{}) {}

UnitIdRegistry::UnitIdRegistry(UnitIdRegistryOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

UnitIdRegistry::~UnitIdRegistry() = default;
UnitIdRegistry::UnitIdRegistry(UnitIdRegistry&&) noexcept = default;
UnitIdRegistry& UnitIdRegistry::operator=(UnitIdRegistry&&) noexcept = default;

RegisterResult UnitIdRegistry::register_id(std::string_view id, std::uint64_t initial_counter) {
  Impl& s = *impl_;
  s.check_usable();
  if (s.disk) return s.disk_register(id, initial_counter);
  if (auto it = s.memory.find(id); it != s.memory.end()) return {false, it->second};
  const std::size_t room =
      s.options.max_memory_bytes > s.memory_bytes ? s.options.max_memory_bytes - s.memory_bytes : 0;
  if (s.memory.size() < s.options.max_memory_entries && room >= id.size()) {
    s.memory.emplace(std::string(id), initial_counter);
    s.memory_bytes += id.size();
    return {true, initial_counter};
  }
  s.move_to_disk();
  return s.disk_register(id, initial_counter);
}

bool UnitIdRegistry::is_registered(std::string_view id) {
  Impl& s = *impl_;
  s.check_usable();
  if (s.disk) {
    return s.on_disk([&](DiskTable& table) { return table.lookup(id, table.hash(id)).found; });
  }
  return s.memory.find(id) != s.memory.end();
}

std::uint64_t UnitIdRegistry::next_suffix(std::string_view id) {
  Impl& s = *impl_;
  s.check_usable();
  if (!s.disk) {
    auto it = s.memory.find(id);
    if (it == s.memory.end()) throw IoError(kNotRegistered);
    const std::uint64_t n = it->second;
    if (n + 1 >= kCounterLimit || n + 1 == 0) throw IoError(kCounterOverflow);
    it->second = n + 1;
    return n;
  }
  const DiskTable::Probe probe =
      s.on_disk([&](DiskTable& table) { return table.lookup(id, table.hash(id)); });
  if (!probe.found) throw IoError(kNotRegistered);
  const std::uint64_t n = probe.slot.counter;
  if (n + 1 >= kCounterLimit || n + 1 == 0) throw IoError(kCounterOverflow);
  s.on_disk([&](DiskTable& table) { table.set_counter(probe.entry, n + 1); });
  return n;
}

void UnitIdRegistry::prefetch(std::string_view id) noexcept { prefetch(std::span<const std::string_view>(&id, 1)); }

void UnitIdRegistry::prefetch(std::span<const std::string_view> ids) noexcept {
  Impl& s = *impl_;
  if (!s.disk || s.failed || s.disk->failed) return;
  try {
    s.hint(ids);
  } catch (...) {
    // Only a hint: the registrations hash the ids themselves.
    s.hinted.clear();
  }
}

void UnitIdRegistry::expect(std::uint64_t ids) noexcept {
  try {
    impl_->expect(ids);
  } catch (...) {
    // Only a hint: the registry moves to disk when it fills, as ever.
  }
}

bool UnitIdRegistry::on_disk() const noexcept { return impl_->disk != nullptr; }

std::uint64_t UnitIdRegistry::size() const noexcept {
  return impl_->disk ? impl_->disk->count() : impl_->memory.size();
}

std::uint64_t UnitIdRegistry::disk_capacity() const noexcept {
  return impl_->disk ? impl_->disk->capacity() : 0;
}

}  // namespace tesra
