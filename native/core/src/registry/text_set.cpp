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

// Appends through a buffer; `end` counts what is written and buffered.
class Appender {
 public:
  explicit Appender(int fd, std::uint64_t end = 0) : fd_(fd), end_(end) { buffer_.reserve(kBufferBytes); }
  void append(const void* data, std::size_t size) {
    if (buffer_.size() + size > kBufferBytes) flush();
    if (size >= kBufferBytes) {
      pwrite_all(fd_, data, size, end_);
    } else {
      buffer_.append(static_cast<const char*>(data), size);
    }
    end_ += size;
  }
  void flush() {
    if (buffer_.empty()) return;
    pwrite_all(fd_, buffer_.data(), buffer_.size(), end_ - buffer_.size());
    buffer_.clear();
  }
  std::uint64_t end() const noexcept { return end_; }

 private:
  int fd_;
  std::uint64_t end_;
  std::string buffer_;
};

// A run's records in order, read through a buffer.
class RunCursor {
 public:
  RunCursor(int fd, std::uint64_t count) : fd_(fd), count_(count) {}
  bool done() const noexcept { return next_ == count_ && at_ == buffer_.size(); }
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
  std::optional<Appender> text_out;
  std::vector<Run> runs;
  std::vector<std::uint64_t> bloom;
  std::string compare;
  std::vector<Record> block;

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

  // Four probes of the filter from the two halves of the hash.
  template <class Probe>
  static void probes(std::uint64_t h, Probe probe) noexcept {
    const std::uint64_t step = (h >> 32) | 1;
    for (std::uint64_t i = 0; i < 4; ++i) probe((h + i * step) & (kBloomBits - 1));
  }
  bool may_hold(std::uint64_t h) const noexcept {
    if (bloom.empty()) return false;
    bool all = true;
    probes(h, [&](std::uint64_t bit) { all = all && (bloom[bit >> 6] >> (bit & 63) & 1); });
    return all;
  }
  void remember(std::uint64_t h) noexcept {
    probes(h, [&](std::uint64_t bit) { bloom[bit >> 6] |= std::uint64_t{1} << (bit & 63); });
  }

  bool on_disk(std::uint64_t h, std::string_view text) {
    if (!may_hold(h)) return false;
    text_out->flush();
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

  // Writes a run of sorted records.
  Run write_run(std::uint64_t count, auto next) {
    Run run(owner);
    Appender out(run.file.fd());
    run.block_hashes.reserve(count / kBlockRecords + 1);
    for (std::uint64_t i = 0; i < count; ++i) {
      const Record r = next();
      if (i % kBlockRecords == 0) run.block_hashes.push_back(r.hash);
      out.append(&r, sizeof r);
    }
    out.flush();
    run.count = count;
    return run;
  }

  void spill() {
    if (!text_file) {
      text_file.emplace(owner);
      text_out.emplace(text_file->fd());
      bloom.assign(kBloomBits / 64, 0);
    }
    std::sort(latest.begin(), latest.end(), [](const Record& a, const Record& b) { return a.hash < b.hash; });
    std::size_t i = 0;
    runs.push_back(write_run(latest.size(), [&] {
      Record r = latest[i++];
      const std::uint64_t offset = text_out->end();
      text_out->append(texts.data() + r.offset, r.length);
      r.offset = offset;
      remember(r.hash);
      return r;
    }));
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
      runs.push_back(write_run(a.count + b.count, [&] {
        RunCursor& c = cb.done() || (!ca.done() && ca.peek().hash <= cb.peek().hash) ? ca : cb;
        const Record r = c.peek();
        c.pop();
        return r;
      }));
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
