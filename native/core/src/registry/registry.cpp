#include "tesra/registry.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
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
// Slots a growth reads from the old table at once (64 KiB).
constexpr std::uint64_t kGrowthRunSlots = 2048;

const char* const kRegistryUnavailable = "unit ID registry is unavailable after an I/O failure";
const char* const kDiskUnavailable =
    "unit ID registry disk table is unavailable after an I/O failure";
const char* const kNoVacantSlot = "unit ID registry table has no vacant slot";
const char* const kSizeOverflow = "unit ID registry size overflow";
const char* const kNotRegistered = "unit ID is not registered";
const char* const kCounterOverflow = "unit ID suffix counter overflow";

std::pair<std::uint64_t, std::uint64_t> os_random_key() {
  std::uint64_t key[2];
  auto* p = reinterpret_cast<unsigned char*>(key);
  std::size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = getrandom(p + got, sizeof key - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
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

  static TempFile create() {
    const char* dir = std::getenv("TMPDIR");
    std::string base = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
    int fd;
    do {
      fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile(fd);
    // File systems without unnamed files: create a private name and unlink
    // it at once.
    std::string path = base + "/tesra-registry-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      // Said plainly: the registry runs inside other work (reading a file,
      // writing one), whose own paths this failure must not be mistaken for.
      const int e = errno;
      throw IoError("unit ID registry could not create its temporary file in " +
                        clip_message_value(base) + ": " + os_error_text(e) +
                        " (os error " + std::to_string(e) + ")",
                    e);
    }
    ::unlink(path.c_str());
    return TempFile(fd);
  }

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

struct Slot {
  std::uint64_t hash = 0;
  std::uint64_t key_offset = 0;
  std::uint64_t key_length_plus_one = 0;  // 0: vacant
  std::uint64_t counter = 0;
  bool vacant() const { return key_length_plus_one == 0; }
};
static_assert(sizeof(Slot) == kSlotSize);

// The cache moves slots between the file and memory a page at a time. A
// small page keeps a random probe cheap (the table of a large registry is
// far bigger than its cache, so most probes miss), while the sequential
// rehash of a growth still moves whole pages.
constexpr std::uint64_t kSlotsPerPage = 16;
constexpr std::uint64_t kPageBytes = kSlotsPerPage * kSlotSize;
constexpr std::uint64_t kNoPage = std::numeric_limits<std::uint64_t>::max();
// Slots whose tags a table keeps in memory (64 MiB of tags at most).
constexpr std::uint64_t kMaxTaggedSlots = std::uint64_t{1} << 26;
// The runs of the slot file that writes kept aside read and write whole
// (64 KiB).
constexpr std::uint64_t kFlushRunSlots = 2048;
static_assert(kMinCapacity % kSlotsPerPage == 0);

// Slot writes kept aside, by slot index: an open-addressing table of fixed
// size (twice the most entries), allocated at the first write. A slot taken
// back (into the cache) leaves a tombstone, so probe chains stay whole; the
// table is emptied when it is written out.
class PendingSlots {
 public:
  explicit PendingSlots(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}

  bool empty() const { return live_ == 0; }
  bool full() const { return used_ >= most_; }

  const Slot* find(std::uint64_t index) const {
    if (live_ == 0) return nullptr;
    for (std::size_t i = home(index);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.index == index) return &e.slot;
      if (e.index == kEmpty) return nullptr;
    }
  }

  void put(std::uint64_t index, const Slot& slot) {
    if (entries_.empty()) {
      std::size_t size = 16;
      while (size < most_ * 2) size *= 2;
      entries_.assign(size, Entry{});
      mask_ = size - 1;
      shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    }
    for (std::size_t i = home(index);; i = (i + 1) & mask_) {
      Entry& e = entries_[i];
      if (e.index == index) {
        e.slot = slot;
        return;
      }
      if (e.index == kEmpty) {
        e = Entry{index, slot};
        ++live_;
        ++used_;
        return;
      }
    }
  }

  // Moves the slot out when it is kept aside.
  bool take(std::uint64_t index, Slot& out) {
    if (live_ == 0) return false;
    for (std::size_t i = home(index);; i = (i + 1) & mask_) {
      Entry& e = entries_[i];
      if (e.index == index) {
        out = e.slot;
        e.index = kTombstone;
        --live_;
        return true;
      }
      if (e.index == kEmpty) return false;
    }
  }

  // The slots kept aside in index order; the table is emptied.
  std::vector<std::pair<std::uint64_t, Slot>> drain_sorted() {
    std::vector<std::pair<std::uint64_t, Slot>> out;
    out.reserve(live_);
    for (Entry& e : entries_) {
      if (e.index != kEmpty && e.index != kTombstone) out.emplace_back(e.index, e.slot);
      e.index = kEmpty;
    }
    live_ = used_ = 0;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

 private:
  // Slot indices stay below 2^59: these two never name a slot.
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kTombstone = kEmpty - 1;
  struct Entry {
    std::uint64_t index = kEmpty;
    Slot slot;
  };

  std::size_t home(std::uint64_t index) const {
    return static_cast<std::size_t>((index * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::size_t most_;
  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t live_ = 0;  // entries holding a slot
  std::size_t used_ = 0;  // entries holding a slot or a tombstone
};

// The slot file, read and written with positioned I/O through a write-back
// cache of a fixed number of pages. The process's memory therefore stays
// bounded by the cache however large the table grows: nothing of the file
// is mapped, and the kernel's page cache keeps the rest (written back and
// reclaimed like any file data). Dirty pages are written only when they
// leave the cache; the file is anonymous, so dropping the table drops them.
// A table no larger than the cache is held whole and never touches its file
// until it grows.
class SlotFile {
 public:
  SlotFile() = default;
  SlotFile(TempFile file, std::uint64_t capacity, std::size_t cache_bytes, std::size_t max_pending)
      : file_(std::move(file)), capacity_(capacity), pending_(max_pending) {
    if (capacity <= kMaxTaggedSlots) tags_.assign(capacity, 0);
    const std::uint64_t pages = capacity / kSlotsPerPage;
    std::uint64_t frames = 1;
    while (frames * 2 * kPageBytes <= cache_bytes && frames * 2 <= pages) frames *= 2;
    // A cache as large as the file maps page i to frame i: no conflicts.
    // Otherwise pages are spread by a multiplicative hash, so the two
    // halves a growth writes at once (pages p and p + pages / 2) do not
    // keep evicting each other.
    identity_ = frames == pages;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(frames));
    frames_.resize(frames);
    // Zeroed by the allocator: a large cache takes memory only as its
    // frames are used.
    data_.reset(static_cast<Slot*>(std::calloc(frames * kSlotsPerPage, sizeof(Slot))));
    if (!data_) throw std::bad_alloc();
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t mask() const { return capacity_ - 1; }
  int fd() const { return file_.fd(); }

  Slot read(std::uint64_t index) {
    if (const Slot* kept = pending_.find(index)) return *kept;
    return page(index / kSlotsPerPage)[index % kSlotsPerPage];
  }

  // The slot's tag: 0 when vacant, else seven bits of its hash with the top
  // bit set. A table too large to keep tags reads the slots themselves.
  bool tagged() const { return !tags_.empty(); }
  std::uint8_t tag(std::uint64_t index) const { return tags_[index]; }
  static std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>((hash >> 57) | 0x80); }

  // `direct`: a slot whose page is not cached is kept aside without reading
  // its page in (an insertion touches one slot of a random page), and the
  // slots kept aside go to the file together, in file order, once there are
  // enough of them. A growth fills pages in order and goes through the cache.
  void write(std::uint64_t index, const Slot& slot, bool direct = false) {
    if (tagged()) tags_[index] = slot.vacant() ? 0 : tag_of(slot.hash);
    const std::uint64_t p = index / kSlotsPerPage;
    if (direct && frames_[frame_of(p)].page != p) {
      pending_.put(index, slot);
      if (pending_.full()) flush_pending();
      return;
    }
    Slot* slots = page(p);
    slots[index % kSlotsPerPage] = slot;
    frames_[frame_of(p)].dirty = true;
  }

  // Writes every dirty page back (runs of neighbouring pages in one call)
  // and frees the cache, so that the file holds the whole table and a
  // growth needs no memory of the old table beyond its read buffer.
  void flush_and_release() {
    flush_pending();
    std::vector<std::pair<std::uint64_t, std::size_t>> dirty;  // (page, frame)
    for (std::size_t f = 0; f < frames_.size(); ++f) {
      if (frames_[f].dirty) dirty.emplace_back(frames_[f].page, f);
    }
    std::sort(dirty.begin(), dirty.end());
    for (std::size_t i = 0; i < dirty.size();) {
      std::size_t j = i + 1;
      while (j < dirty.size() && dirty[j].first == dirty[j - 1].first + 1 &&
             dirty[j].second == dirty[j - 1].second + 1) {
        ++j;
      }
      pwrite_all(file_.fd(), data_.get() + dirty[i].second * kSlotsPerPage, (j - i) * kPageBytes,
                 dirty[i].first * kPageBytes);
      for (std::size_t k = i; k < j; ++k) frames_[dirty[k].second].dirty = false;
      i = j;
    }
    frames_.clear();
    frames_.shrink_to_fit();
    data_.reset();
    tags_.clear();
    tags_.shrink_to_fit();
  }

  // Reads `count` slots from `first` straight from the file (after
  // flush_and_release).
  void read_run(std::uint64_t first, std::uint64_t count, Slot* out) {
    pread_all(file_.fd(), out, count * kSlotSize, first * kSlotSize);
  }

 private:
  struct Frame {
    std::uint64_t page = kNoPage;
    bool dirty = false;
  };

  std::size_t frame_of(std::uint64_t p) const {
    if (identity_) return static_cast<std::size_t>(p);
    if (shift_ == 64) return 0;
    return static_cast<std::size_t>((p * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // Writes the slots kept aside: each run of the file that holds some is
  // read, patched and written back whole. A run may cover cached pages;
  // none of their slots is kept aside (a page taken into the cache takes its
  // slots along), and the cache writes them back over the run later.
  void flush_pending() {
    const std::vector<std::pair<std::uint64_t, Slot>> sorted = pending_.drain_sorted();
    if (sorted.empty()) return;
    std::vector<Slot> run(kFlushRunSlots);
    for (std::size_t i = 0; i < sorted.size();) {
      const std::uint64_t first = sorted[i].first / kFlushRunSlots * kFlushRunSlots;
      const std::uint64_t count = std::min<std::uint64_t>(kFlushRunSlots, capacity_ - first);
      if (written_) pread_all(file_.fd(), run.data(), count * kSlotSize, first * kSlotSize);
      else std::fill(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(count), Slot{});
      for (; i < sorted.size() && sorted[i].first < first + count; ++i) run[sorted[i].first - first] = sorted[i].second;
      pwrite_all(file_.fd(), run.data(), count * kSlotSize, first * kSlotSize);
      written_ = true;
    }
  }

  Slot* page(std::uint64_t p) {
    const std::size_t f = frame_of(p);
    Frame& frame = frames_[f];
    Slot* slots = data_.get() + f * kSlotsPerPage;
    if (frame.page != p) {
      if (frame.dirty) {
        pwrite_all(file_.fd(), slots, kPageBytes, frame.page * kPageBytes);
        frame.dirty = false;
        written_ = true;
      }
      frame.page = kNoPage;  // a failed read leaves no stale tag behind
      if (written_) {
        pread_all(file_.fd(), slots, kPageBytes, p * kPageBytes);
      } else {
        // Nothing was ever written back: the file is still all zero.
        std::memset(static_cast<void*>(slots), 0, kPageBytes);
      }
      frame.page = p;
      if (!pending_.empty()) {
        for (std::uint64_t k = 0; k < kSlotsPerPage; ++k) {
          if (pending_.take(p * kSlotsPerPage + k, slots[k])) frame.dirty = true;
        }
      }
    }
    return slots;
  }

  TempFile file_;
  std::uint64_t capacity_ = 0;
  std::vector<Frame> frames_;
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  std::unique_ptr<Slot, Free> data_;
  bool identity_ = false;
  unsigned shift_ = 64;
  bool written_ = false;  // some page has been written back to the file
  // One byte a slot, in memory: a probe for an id that is not there (most
  // registrations) reads no slot from the file. Tables larger than
  // kMaxTaggedSlots keep no tags, so memory stays bounded.
  std::vector<std::uint8_t> tags_;
  // Slots written while their page was not cached, not yet in the file.
  PendingSlots pending_{1};
};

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

}  // namespace

// ------------------------------------------------------------------ disk table

class DiskTable {
 public:
  DiskTable(const UnitIdRegistryOptions& options, std::uint64_t capacity) : options_(options) {
    slots_ = create_slot_file(capacity);
    fault(FileOp::create_keys);
    keys_ = TempFile::create();
    buffer_.reserve(kWriteBufferSize);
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
    Slot slot;
  };

  Probe lookup(std::string_view id, std::uint64_t h) {
    const std::uint64_t mask = slots_.mask();
    std::uint64_t index = h & mask;
    const bool tagged = slots_.tagged();
    const std::uint8_t wanted = SlotFile::tag_of(h);
    for (std::uint64_t step = 0; step < slots_.capacity(); ++step) {
      if (tagged) {
        const std::uint8_t tag = slots_.tag(index);
        if (tag == 0) {
          fault(FileOp::read_slot);
          return {false, index, Slot{}};
        }
        if (tag != wanted) {
          index = (index + 1) & mask;
          continue;
        }
      }
      const Slot slot = read_slot(index);
      if (slot.vacant()) return {false, index, slot};
      if (slot.hash == h && slot.key_length_plus_one == id.size() + 1 && key_equals(slot, id)) {
        return {true, index, slot};
      }
      index = (index + 1) & mask;
    }
    throw IoError(kNoVacantSlot);
  }

  // For ids known to be distinct: the first vacant slot, no text compared.
  Probe lookup_vacant_only(std::uint64_t h) { return {false, find_vacant(slots_, h), {}}; }

  // Stores a new id in the vacant slot the lookup found (searched again
  // when the table has to grow first).
  void insert_new(std::string_view id, std::uint64_t h, std::uint64_t counter,
                  std::uint64_t vacant_index) {
    if (load_limit(slots_.capacity()) < count_ + 1) {
      grow();
      vacant_index = find_vacant(slots_, h);
    }
    if (count_ == std::numeric_limits<std::uint64_t>::max() ||
        append_offset_ > std::numeric_limits<std::uint64_t>::max() - id.size()) {
      throw IoError(kSizeOverflow);
    }
    const std::uint64_t offset = append_offset_;
    append_key(id);
    write_slot(slots_, vacant_index, Slot{h, offset, id.size() + 1, counter}, true);
    append_offset_ += id.size();
    count_ += 1;
  }

  void write_slot(std::uint64_t index, const Slot& slot) { write_slot(slots_, index, slot, true); }

 private:
  void fault(FileOp op) const {
    if (options_.inject_failure) {
      if (const int e = options_.inject_failure(op); e != 0) throw IoError::from_errno(e);
    }
  }

  // A new, all-vacant slot file of `capacity` slots, reserved on disk.
  SlotFile create_slot_file(std::uint64_t capacity) {
    const std::uint64_t size = slot_file_size(capacity);
    fault(FileOp::create_slots);
    TempFile file = TempFile::create();
    reserve(file.fd(), size);
    // Probes are random: without this, readahead fills the page cache with
    // large folios, and then every small write of a slot costs time in
    // proportion to the folio's size.
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_RANDOM);
    return SlotFile(std::move(file), capacity, options_.slot_cache_bytes, options_.max_pending_slots);
  }

  Slot read_slot(std::uint64_t index) {
    fault(FileOp::read_slot);
    return slots_.read(index);
  }

  void write_slot(SlotFile& file, std::uint64_t index, const Slot& slot, bool direct = false) {
    fault(FileOp::write_slot);
    file.write(index, slot, direct);
  }

  std::uint64_t find_vacant(SlotFile& file, std::uint64_t h) {
    const std::uint64_t mask = file.mask();
    std::uint64_t index = h & mask;
    for (std::uint64_t step = 0; step < file.capacity(); ++step) {
      if (file.tagged() ? file.tag(index) == 0 : file.read(index).vacant()) return index;
      index = (index + 1) & mask;
    }
    throw IoError(kNoVacantSlot);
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

  bool key_equals(const Slot& slot, std::string_view id) {
    flush_keys();
    char chunk[kCompareChunk];
    std::uint64_t offset = slot.key_offset;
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

  // Doubles the slot file: every occupied slot moves unchanged to the first
  // vacant slot from its stored hash in the new file, read in index order
  // from the old file in runs of pages. The key file stays as it is.
  void grow() {
    const std::uint64_t capacity = slots_.capacity();
    const std::uint64_t new_capacity = capacity * 2;
    if (capacity > std::numeric_limits<std::uint64_t>::max() / 2 || new_capacity >= kCapacityLimit) {
      throw IoError(kSizeOverflow);
    }
    // The old cache goes first, so the two never take memory together.
    slots_.flush_and_release();
    SlotFile fresh = create_slot_file(new_capacity);
    fault(FileOp::read_slot);
    const std::uint64_t run = std::min<std::uint64_t>(capacity, kGrowthRunSlots);
    std::unique_ptr<Slot[]> old(new Slot[run]);
    for (std::uint64_t first = 0; first < capacity; first += run) {
      slots_.read_run(first, run, old.get());
      for (std::uint64_t i = 0; i < run; ++i) {
        const Slot& slot = old[i];
        if (slot.vacant()) continue;
        write_slot(fresh, find_vacant(fresh, slot.hash), slot);
      }
    }
    slots_ = std::move(fresh);
  }

  const UnitIdRegistryOptions& options_;
  SlotFile slots_;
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

  RegisterResult disk_register(std::string_view id, std::uint64_t counter) {
    return on_disk([&](DiskTable& table) {
      const std::uint64_t h = table.hash(id);
      const DiskTable::Probe probe = table.lookup(id, h);
      if (probe.found) return RegisterResult{false, probe.slot.counter};
      table.insert_new(id, h, counter, probe.index);
      return RegisterResult{true, counter};
    });
  }

  void move_to_disk() {
    try {
      std::uint64_t target = static_cast<std::uint64_t>(memory.size()) + 1;
      if (target >= 4096) {
        if (target > std::numeric_limits<std::uint64_t>::max() / 8) throw IoError(kSizeOverflow);
        target *= 8;
      }
      std::uint64_t capacity = kMinCapacity;
      while (load_limit(capacity) < target) {
        capacity *= 2;
        if (capacity >= kCapacityLimit) throw IoError(kSizeOverflow);
      }
      auto table = std::make_unique<DiskTable>(options, capacity);
      MemoryTable old = std::exchange(memory, fresh_memory_table());
      memory_bytes = 0;
      for (const auto& [id, counter] : old) {
        const std::uint64_t h = table->hash(id);
        // The ids are distinct: place each at the first vacant slot without
        // comparing texts.
        const DiskTable::Probe probe = table->lookup_vacant_only(h);
        table->insert_new(id, h, counter, probe.index);
      }
      disk = std::move(table);
    } catch (const IoError&) {
      failed = true;
      disk.reset();
      throw;
    }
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
  Slot updated = probe.slot;
  updated.counter = n + 1;
  s.on_disk([&](DiskTable& table) { table.write_slot(probe.index, updated); });
  return n;
}

void UnitIdRegistry::prefetch(std::string_view) noexcept {}

void UnitIdRegistry::prefetch(std::span<const std::string_view>) noexcept {}

bool UnitIdRegistry::on_disk() const noexcept { return impl_->disk != nullptr; }

std::uint64_t UnitIdRegistry::size() const noexcept {
  return impl_->disk ? impl_->disk->count() : impl_->memory.size();
}

std::uint64_t UnitIdRegistry::disk_capacity() const noexcept {
  return impl_->disk ? impl_->disk->capacity() : 0;
}

}  // namespace tesra
