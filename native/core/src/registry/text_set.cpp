// SpilledTextSet: an exact in-memory table of the latest texts, sorted runs
// of hashed records on disk for the others, a Bloom filter in front of them.
#include "tesra/text_set.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"
#include "tesra/registry.hpp"

namespace tesra {

namespace {

constexpr std::size_t kMemoryTextBytes = 1u << 20;
constexpr std::size_t kBlockRecords = 128;
constexpr std::uint64_t kBloomBits = std::uint64_t{1} << 24;  // 2 MiB
constexpr std::size_t kBufferBytes = 1u << 16;

// A text on disk: its hash and where the text file holds it.
struct Record {
  std::uint64_t hash;
  std::uint64_t offset;
  std::uint64_t length;
};
static_assert(sizeof(Record) == 24);

class File {
 public:
  explicit File(std::string_view owner) : fd_(create_anonymous_file(owner)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// A run's records in order, read through a buffer.
class RunCursor {
 public:
  RunCursor(int fd, std::uint64_t count) : fd_(fd), count_(count) {}
  bool done() const noexcept { return next_ == count_ && at_ == buffer_.size(); }
  // The next record; the run must not be done.
  const Record& peek() {
    if (at_ == buffer_.size()) fill();
    return buffer_[at_];
  }
  void pop() noexcept { ++at_; }

 private:
  void fill() {
    const std::uint64_t n = std::min<std::uint64_t>(count_ - next_, kBufferBytes / sizeof(Record));
    buffer_.resize(n);
    pread_all(fd_, buffer_.data(), n * sizeof(Record), next_ * sizeof(Record));
    next_ += n;
    at_ = 0;
  }
  int fd_;
  std::uint64_t count_;
  std::uint64_t next_ = 0;
  std::vector<Record> buffer_;
  std::size_t at_ = 0;
};

// Writes a run's records in order through a buffer, noting the first hash
// of every block.
class RunWriter {
 public:
  RunWriter(int fd, std::vector<std::uint64_t>& block_hashes) : fd_(fd), block_hashes_(block_hashes) {
    buffer_.reserve(kBufferBytes / sizeof(Record));
  }
  void add(const Record& r) {
    if (count_ % kBlockRecords == 0) block_hashes_.push_back(r.hash);
    buffer_.push_back(r);
    ++count_;
    if (buffer_.size() == kBufferBytes / sizeof(Record)) flush();
  }
  // A whole sorted array at once.
  void add_all(const std::vector<Record>& records) {
    flush();
    for (std::size_t i = 0; i < records.size(); i += kBlockRecords) block_hashes_.push_back(records[i].hash);
    pwrite_all(fd_, records.data(), records.size() * sizeof(Record), count_ * sizeof(Record));
    count_ += records.size();
  }
  void flush() {
    if (buffer_.empty()) return;
    pwrite_all(fd_, buffer_.data(), buffer_.size() * sizeof(Record), (count_ - buffer_.size()) * sizeof(Record));
    buffer_.clear();
  }
  std::uint64_t count() const noexcept { return count_; }

 private:
  int fd_;
  std::vector<std::uint64_t>& block_hashes_;
  std::vector<Record> buffer_;
  std::uint64_t count_ = 0;
};

struct Run {
  explicit Run(std::string_view owner) : file(owner) {}
  File file;
  std::uint64_t count = 0;
  std::vector<std::uint64_t> block_hashes;  // the first hash of each block
};

}  // namespace

struct SpilledTextSet::Impl {
  Impl(std::string_view owner_name, std::size_t memory_texts)
      : owner(owner_name), capacity(std::max<std::size_t>(memory_texts, 1)) {
    const auto [a, b] = random_hash_key();
    k0 = a;
    k1 = b;
    slots.assign(std::bit_ceil(capacity * 2), kVacant);
  }

  static constexpr std::uint32_t kVacant = 0xFFFFFFFFu;

  std::string owner;
  // The latest texts: records whose offset is into `texts`.
  std::size_t capacity;
  std::vector<Record> latest;
  std::string texts;
  std::vector<std::uint32_t> slots;
  std::uint64_t k0 = 0, k1 = 0;
  std::uint64_t total = 0;

  // The texts on disk.
  std::optional<File> text_file;
  std::uint64_t text_end = 0;
  std::vector<Run> runs;
  std::vector<std::uint64_t> bloom;
  std::string compare;
  std::vector<Record> block;
  // The latest records in hash order, as a spill writes them (kept for its room).
  std::vector<Record> sorted;
  std::vector<std::uint32_t> bucket_starts;

  std::uint64_t hash(std::string_view text) const noexcept { return siphash13(k0, k1, text); }

  bool in_latest(std::uint64_t h, std::string_view text, std::size_t& slot) const noexcept {
    const std::size_t mask = slots.size() - 1;
    for (slot = h & mask; slots[slot] != kVacant; slot = (slot + 1) & mask) {
      const Record& r = latest[slots[slot]];
      if (r.hash == h && r.length == text.size() &&
          std::memcmp(texts.data() + r.offset, text.data(), text.size()) == 0) {
        return true;
      }
    }
    return false;
  }

  // The filter keeps a text's four bits in one word, so that a lookup costs
  // one memory access: the word from the hash's top bits, the bits from
  // four 6-bit pieces of its middle (the table above uses its low bits).
  static std::uint64_t bloom_bits(std::uint64_t h) noexcept {
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint64_t{1} << ((h >> (16 + 6 * i)) & 63);
    return bits;
  }
  static std::size_t bloom_word(std::uint64_t h) noexcept {
    return static_cast<std::size_t>(h >> (64 - std::countr_zero(kBloomBits / 64)));
  }
  bool may_hold(std::uint64_t h) const noexcept {
    if (bloom.empty()) return false;
    const std::uint64_t bits = bloom_bits(h);
    return (bloom[bloom_word(h)] & bits) == bits;
  }
  void remember(std::uint64_t h) noexcept { bloom[bloom_word(h)] |= bloom_bits(h); }

  bool on_disk(std::uint64_t h, std::string_view text) {
    if (!may_hold(h)) return false;
    for (const Run& run : runs) {
      // The blocks that may hold the hash: from the last one starting below
      // it to the last one starting at it.
      auto first = std::lower_bound(run.block_hashes.begin(), run.block_hashes.end(), h);
      if (first != run.block_hashes.begin()) --first;
      for (auto b = first; b != run.block_hashes.end() && *b <= h; ++b) {
        const std::uint64_t start = static_cast<std::uint64_t>(b - run.block_hashes.begin()) * kBlockRecords;
        const std::uint64_t n = std::min<std::uint64_t>(kBlockRecords, run.count - start);
        block.resize(n);
        pread_all(run.file.fd(), block.data(), n * sizeof(Record), start * sizeof(Record));
        for (const Record& r : block) {
          if (r.hash != h || r.length != text.size()) continue;
          compare.resize(r.length);
          if (r.length != 0) pread_all(text_file->fd(), compare.data(), r.length, r.offset);
          if (compare == text) return true;
        }
        if (block.back().hash > h) break;
      }
    }
    return false;
  }

  // `latest` into `sorted` in hash order: hashes are uniform, so a counting
  // pass over their top bits leaves a bucket or so of records per bucket,
  // which an insertion pass puts in order.
  void sort_latest() {
    const std::size_t n = latest.size();
    const int bits = std::clamp(static_cast<int>(std::bit_width(n)), 1, 16);
    bucket_starts.assign((std::size_t{1} << bits) + 1, 0);
    for (const Record& r : latest) ++bucket_starts[(r.hash >> (64 - bits)) + 1];
    for (std::size_t i = 1; i < bucket_starts.size(); ++i) bucket_starts[i] += bucket_starts[i - 1];
    sorted.resize(n);
    for (const Record& r : latest) sorted[bucket_starts[r.hash >> (64 - bits)]++] = r;
    for (std::size_t i = 1; i < n; ++i) {
      const Record r = sorted[i];
      std::size_t j = i;
      for (; j > 0 && sorted[j - 1].hash > r.hash; --j) sorted[j] = sorted[j - 1];
      sorted[j] = r;
    }
  }

  void spill() {
    if (!text_file) {
      text_file.emplace(owner);
      bloom.assign(kBloomBits / 64, 0);
    }
    // The texts go to disk as they stand; their records point there.
    pwrite_all(text_file->fd(), texts.data(), texts.size(), text_end);
    for (Record& r : latest) {
      r.offset += text_end;
      remember(r.hash);
    }
    text_end += texts.size();
    sort_latest();
    Run run(owner);
    RunWriter out(run.file.fd(), run.block_hashes);
    out.add_all(sorted);
    run.count = out.count();
    runs.push_back(std::move(run));
    latest.clear();
    texts.clear();
    std::fill(slots.begin(), slots.end(), kVacant);
    // Runs of like size are merged, so that there are few of them.
    while (runs.size() >= 2 && runs[runs.size() - 2].count <= 2 * runs.back().count) {
      Run b = std::move(runs.back());
      runs.pop_back();
      Run a = std::move(runs.back());
      runs.pop_back();
      RunCursor ca(a.file.fd(), a.count), cb(b.file.fd(), b.count);
      Run merged(owner);
      merged.block_hashes.reserve((a.count + b.count) / kBlockRecords + 1);
      RunWriter w(merged.file.fd(), merged.block_hashes);
      while (!ca.done() && !cb.done()) {
        const Record& ra = ca.peek();
        const Record& rb = cb.peek();
        if (ra.hash <= rb.hash) {
          w.add(ra);
          ca.pop();
        } else {
          w.add(rb);
          cb.pop();
        }
      }
      for (RunCursor* c : {&ca, &cb}) {
        while (!c->done()) {
          w.add(c->peek());
          c->pop();
        }
      }
      w.flush();
      merged.count = w.count();
      runs.push_back(std::move(merged));
    }
  }

  bool insert(std::string_view text) {
    const std::uint64_t h = hash(text);
    std::size_t slot = 0;
    if (in_latest(h, text, slot)) return false;
    if (on_disk(h, text)) return false;
    latest.push_back({h, texts.size(), text.size()});
    texts.append(text);
    slots[slot] = static_cast<std::uint32_t>(latest.size() - 1);
    ++total;
    if (latest.size() >= capacity || texts.size() >= kMemoryTextBytes) spill();
    return true;
  }
};

SpilledTextSet::SpilledTextSet(std::string_view owner, std::size_t memory_texts)
    : impl_(std::make_unique<Impl>(owner, memory_texts)) {}
SpilledTextSet::~SpilledTextSet() = default;
SpilledTextSet::SpilledTextSet(SpilledTextSet&&) noexcept = default;
SpilledTextSet& SpilledTextSet::operator=(SpilledTextSet&&) noexcept = default;

bool SpilledTextSet::insert(std::string_view text) { return impl_->insert(text); }
std::uint64_t SpilledTextSet::size() const noexcept { return impl_->total; }
std::size_t SpilledTextSet::runs() const noexcept { return impl_->runs.size(); }

}  // namespace tesra
