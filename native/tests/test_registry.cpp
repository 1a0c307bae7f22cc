#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesra/io_error.hpp"
#include "tesra/registry.hpp"

namespace {

using tesra::IoError;
using tesra::UnitIdRegistry;
using tesra::UnitIdRegistryOptions;
using FileOp = UnitIdRegistryOptions::FileOp;

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const IoError& e) {
    return e.what();
  }
  return "";
}

// The same behaviour whether the registry is in memory or already on disk
// (a zero entry limit moves it to disk at the first id).
class RegistryModes : public testing::TestWithParam<bool> {
 protected:
  UnitIdRegistry make() {
    UnitIdRegistryOptions options;
    if (GetParam()) options.max_memory_entries = 0;
    return UnitIdRegistry(std::move(options));
  }
};

TEST_P(RegistryModes, RegisterAndSuffixCounters) {
  UnitIdRegistry ids = make();
  const auto first = ids.register_id("a", 2);
  EXPECT_TRUE(first.inserted);
  EXPECT_EQ(first.counter, 2u);
  EXPECT_EQ(ids.on_disk(), GetParam());
  EXPECT_EQ(ids.next_suffix("a"), 2u);
  EXPECT_EQ(ids.next_suffix("a"), 3u);
  const auto again = ids.register_id("a", 2);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.counter, 4u);
  EXPECT_TRUE(ids.is_registered("a"));
  EXPECT_FALSE(ids.is_registered("b"));
  EXPECT_TRUE(ids.register_id("", 7).inserted);
  EXPECT_TRUE(ids.is_registered(""));
  EXPECT_EQ(ids.size(), 2u);
}

TEST_P(RegistryModes, NotRegisteredAndCounterOverflowLeaveItUsable) {
  UnitIdRegistry ids = make();
  EXPECT_EQ(error_of([&] { ids.next_suffix("missing"); }), "unit ID is not registered");
  ids.register_id("max", (std::uint64_t{1} << 63) - 1);
  EXPECT_EQ(error_of([&] { ids.next_suffix("max"); }), "unit ID suffix counter overflow");
  EXPECT_EQ(ids.register_id("max", 0).counter, (std::uint64_t{1} << 63) - 1);
  ids.register_id("x", 2);
  EXPECT_EQ(ids.next_suffix("x"), 2u);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, RegistryModes, testing::Bool());

TEST(UnitIdRegistry, MovesToDiskPastTheEntryLimitAndKeepsEveryId) {
  UnitIdRegistry ids;
  for (int i = 0; i < 16384; ++i) ids.register_id("id" + std::to_string(i), 2);
  EXPECT_FALSE(ids.on_disk());
  ids.next_suffix("id77");  // counter 3 now; must survive the move
  EXPECT_TRUE(ids.register_id("id16384", 2).inserted);
  ASSERT_TRUE(ids.on_disk());
  EXPECT_EQ(ids.disk_capacity(), 262144u);
  EXPECT_EQ(ids.size(), 16385u);
  for (int i = 0; i <= 16384; ++i) ASSERT_TRUE(ids.is_registered("id" + std::to_string(i))) << i;
  EXPECT_FALSE(ids.is_registered("id16385"));
  EXPECT_EQ(ids.register_id("id77", 2).counter, 3u);
}

TEST(UnitIdRegistry, AnIdBeyondTheByteLimitMovesAnEmptyRegistryToDisk) {
  UnitIdRegistry ids;
  std::string big(2097153, 'x');
  big[100000] = 'y';  // differs from a same-length neighbour past the first chunk
  EXPECT_TRUE(ids.register_id(big, 2).inserted);
  ASSERT_TRUE(ids.on_disk());
  EXPECT_EQ(ids.disk_capacity(), 1024u);
  EXPECT_FALSE(ids.register_id(big, 9).inserted);
  std::string other(2097153, 'x');
  EXPECT_FALSE(ids.is_registered(other));
  EXPECT_TRUE(ids.register_id(other, 2).inserted);
  EXPECT_TRUE(ids.register_id("small", 2).inserted);
  EXPECT_TRUE(ids.is_registered(big));
}

// The disk table's slots in a file from the start, in memory until the
// table outgrows 2048 slots and then in a file, and in memory throughout.
// Growth and lookups must see the entries still buffered as well as those
// in their file.
class SlotCacheSizes : public testing::TestWithParam<std::uint64_t> {
 protected:
  UnitIdRegistryOptions options() const {
    UnitIdRegistryOptions o;
    o.max_memory_entries = 0;
    o.max_memory_slots = GetParam();
    return o;
  }
};

TEST_P(SlotCacheSizes, DiskTableGrowsAndFindsEveryId) {
  UnitIdRegistry ids(options());
  for (int i = 0; i < 3000; ++i) {
    ids.register_id("unit-" + std::to_string(i), i);
    if (i % 7 == 0) ids.next_suffix("unit-" + std::to_string(i / 2));
  }
  EXPECT_EQ(ids.disk_capacity(), 8192u);
  for (int i = 0; i < 3000; ++i) {
    const auto r = ids.register_id("unit-" + std::to_string(i), 0);
    ASSERT_FALSE(r.inserted);
    std::uint64_t bumps = 0;  // next_suffix calls made on unit-i above
    for (int j = 2 * i; j <= 2 * i + 1; ++j) bumps += (j < 3000 && j % 7 == 0) ? 1 : 0;
    ASSERT_EQ(r.counter, static_cast<std::uint64_t>(i) + bumps) << i;
  }
  EXPECT_FALSE(ids.is_registered("unit-3000"));
}

TEST_P(SlotCacheSizes, CollisionsSurviveGrowth) {
  UnitIdRegistryOptions o = options();
  // Three long chains, one starting near the end of the table so that it
  // wraps and crosses pages.
  o.disk_hash = [](std::string_view id) { return std::uint64_t(id.size() % 3) * 1021; };
  UnitIdRegistry ids(std::move(o));
  for (int i = 0; i < 800; ++i) ids.register_id(std::to_string(i * 7919), i);
  EXPECT_EQ(ids.disk_capacity(), 2048u);
  for (int i = 0; i < 800; ++i) ASSERT_EQ(ids.register_id(std::to_string(i * 7919), 0).counter, i);
  EXPECT_FALSE(ids.is_registered("x"));
}

INSTANTIATE_TEST_SUITE_P(FileMixedMemory, SlotCacheSizes,
                         testing::Values(std::uint64_t{0}, std::uint64_t{2048},
                                         UnitIdRegistryOptions{}.max_memory_slots));

// A constant hash puts every id in one probe chain; the largest one starts
// it at the table's last slot, so the chain wraps to slot 0.
class EqualHashes : public testing::TestWithParam<std::uint64_t> {};

TEST_P(EqualHashes, OfEqualLengthStayApart) {
  UnitIdRegistryOptions options;
  options.max_memory_entries = 0;
  options.disk_hash = [h = GetParam()](std::string_view) { return h; };
  UnitIdRegistry ids(std::move(options));
  EXPECT_TRUE(ids.register_id("ab", 2).inserted);
  EXPECT_TRUE(ids.register_id("cd", 10).inserted);
  EXPECT_TRUE(ids.register_id("ef", 20).inserted);
  EXPECT_EQ(ids.next_suffix("cd"), 10u);
  EXPECT_EQ(ids.register_id("ab", 0).counter, 2u);
  EXPECT_EQ(ids.register_id("cd", 0).counter, 11u);
  EXPECT_EQ(ids.register_id("ef", 0).counter, 20u);
  EXPECT_FALSE(ids.is_registered("gh"));
}

INSTANTIATE_TEST_SUITE_P(InsideAndAtTheEnd, EqualHashes,
                         testing::Values(std::uint64_t{5}, ~std::uint64_t{0}));

TEST(UnitIdRegistry, FailedDiskWriteMakesTheDiskTableUnusable) {
  bool fail = false;
  UnitIdRegistryOptions options;
  options.max_memory_entries = 1;
  options.inject_failure = [&](FileOp op) { return fail && op == FileOp::write_slot ? EIO : 0; };
  UnitIdRegistry ids(std::move(options));
  ids.register_id("a", 2);
  ids.register_id("b", 2);
  ASSERT_TRUE(ids.on_disk());
  fail = true;
  try {
    ids.register_id("c", 2);
    FAIL() << "expected an I/O failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), EIO);
    EXPECT_NE(std::string(e.what()).find("(os error 5)"), std::string::npos);
  }
  fail = false;
  const char* unusable = "unit ID registry disk table is unavailable after an I/O failure";
  EXPECT_EQ(error_of([&] { ids.register_id("d", 2); }), unusable);
  EXPECT_EQ(error_of([&] { ids.is_registered("a"); }), unusable);
  EXPECT_EQ(error_of([&] { ids.next_suffix("a"); }), unusable);
}

TEST(UnitIdRegistry, FailedMoveToDiskMakesTheRegistryUnusable) {
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", "/nonexistent-tesra-dir", 1);
  UnitIdRegistryOptions options;
  options.max_memory_entries = 1;
  UnitIdRegistry ids(std::move(options));
  ids.register_id("a", 2);
  try {
    ids.register_id("b", 2);
    ADD_FAILURE() << "expected an I/O failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  if (saved) setenv("TMPDIR", saved_value.c_str(), 1); else unsetenv("TMPDIR");
  const char* unusable = "unit ID registry is unavailable after an I/O failure";
  EXPECT_EQ(error_of([&] { ids.register_id("c", 2); }), unusable);
  EXPECT_EQ(error_of([&] { ids.is_registered("a"); }), unusable);
  EXPECT_EQ(error_of([&] { ids.next_suffix("a"); }), unusable);
}

// An injected failure while the registry moves to disk (first) or grows its
// disk table (second) leaves it in the matching terminal state.
struct InjectedFailure {
  FileOp op;
  bool while_growing;
};

class FailedTableSetup : public testing::TestWithParam<InjectedFailure> {};

TEST_P(FailedTableSetup, ReachesItsTerminalState) {
  const InjectedFailure c = GetParam();
  bool armed = false;
  UnitIdRegistryOptions options;
  options.max_memory_entries = c.while_growing ? 0 : 2;
  options.inject_failure = [&](FileOp op) { return armed && op == c.op ? ENOSPC : 0; };
  UnitIdRegistry ids(std::move(options));
  // 716 ids fill a 1024-slot table to its load limit; the next one grows it.
  const int before = c.while_growing ? 716 : 2;
  for (int i = 0; i < before; ++i) ids.register_id("id" + std::to_string(i), 2);
  ASSERT_EQ(ids.on_disk(), c.while_growing);
  armed = true;
  try {
    ids.register_id("next", 2);
    FAIL() << "expected an I/O failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
  }
  armed = false;
  const std::string unusable = c.while_growing
                                   ? "unit ID registry disk table is unavailable after an I/O failure"
                                   : "unit ID registry is unavailable after an I/O failure";
  EXPECT_EQ(error_of([&] { ids.register_id("later", 2); }), unusable);
  EXPECT_EQ(error_of([&] { ids.is_registered("id0"); }), unusable);
  EXPECT_EQ(error_of([&] { ids.next_suffix("id0"); }), unusable);
}

INSTANTIATE_TEST_SUITE_P(
    MoveAndGrowth, FailedTableSetup,
    testing::Values(InjectedFailure{FileOp::create_slots, false}, InjectedFailure{FileOp::create_keys, false},
                    InjectedFailure{FileOp::write_slot, false}, InjectedFailure{FileOp::create_slots, true},
                    InjectedFailure{FileOp::read_slot, true}, InjectedFailure{FileOp::write_slot, true}));

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Mappings of files that have no name (the registry's files are unnamed).
std::size_t count_unnamed_file_mappings() {
  std::ifstream in("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.ends_with(" (deleted)") ? 1 : 0;
  return n;
}

// The disk table maps nothing; its files (texts and entries, and the slots
// when they are kept in a file) are its only descriptors.
class FilesOfTheDiskTable : public testing::TestWithParam<std::pair<std::uint64_t, std::size_t>> {};

TEST_P(FilesOfTheDiskTable, GrowthAndDropReleaseEveryFile) {
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t maps = count_unnamed_file_mappings();
  {
    UnitIdRegistryOptions options;
    options.max_memory_entries = 0;
    options.max_memory_slots = GetParam().first;
    UnitIdRegistry ids(std::move(options));
    for (int i = 0; i < 3000; ++i) ids.register_id("unit-" + std::to_string(i), 2);
    ASSERT_EQ(ids.disk_capacity(), 8192u);  // grown three times
    EXPECT_EQ(count_entries("/proc/self/fd"), fds + GetParam().second);
    EXPECT_EQ(count_unnamed_file_mappings(), maps);
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

INSTANTIATE_TEST_SUITE_P(SlotsInMemoryOrInAFile, FilesOfTheDiskTable,
                         testing::Values(std::pair<std::uint64_t, std::size_t>{UnitIdRegistryOptions{}.max_memory_slots, 2},
                                         std::pair<std::uint64_t, std::size_t>{0, 3}));

TEST(SipHash13, MatchesReferenceValues) {
  // Reference: the host interpreter's SipHash-1-3 of bytes under a zero key.
  EXPECT_EQ(tesra::siphash13(0, 0, "a"), 4644417185603328019ULL);
  EXPECT_EQ(tesra::siphash13(0, 0, "abcdefgh"), 4574395652268504554ULL);
  EXPECT_EQ(tesra::siphash13(0, 0, "hello world, sip"), 9205561944928621252ULL);
  EXPECT_NE(tesra::siphash13(1, 0, "a"), tesra::siphash13(0, 0, "a"));
}

TEST(IoError, FromErrnoCarriesTheOsTextAndNumber) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.error_number(), ENOENT);
  EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
}

}  // namespace

// Registrations, suffixes and lookups in a random order, against a plain map:
// buffered entries, growth and prefetch hints (for the id that comes next,
// for another one, or for a few with the right one among them) all
// interleave.
TEST_P(SlotCacheSizes, AgreesWithAPlainMap) {
  UnitIdRegistry ids(options());
  std::unordered_map<std::string, std::uint64_t> expected;
  std::mt19937_64 random(12345);
  for (int step = 0; step < 20000; ++step) {
    const std::string id = "id" + std::to_string(random() % 6000);
    const std::string other = "id" + std::to_string(random() % 6000);
    switch (random() % 4) {
      case 0: ids.prefetch(id); break;
      case 1: ids.prefetch(other); break;
      case 2: {
        const std::string_view hint[] = {other, id};
        ids.prefetch(hint);
        break;
      }
      default: break;
    }
    switch (random() % 3) {
      case 0: {
        const auto r = ids.register_id(id, step);
        const auto [it, inserted] = expected.try_emplace(id, step);
        ASSERT_EQ(r.inserted, inserted) << step;
        ASSERT_EQ(r.counter, it->second) << step;
        break;
      }
      case 1:
        if (auto it = expected.find(id); it != expected.end()) ASSERT_EQ(ids.next_suffix(id), it->second++) << step;
        break;
      default:
        ASSERT_EQ(ids.is_registered(id), expected.contains(id)) << step;
    }
  }
  EXPECT_EQ(ids.size(), expected.size());
}

// Enough ids that the table outgrows its small allocations into the large
// mapped ones, growing twice on the way, with every id's counter intact.
TEST(UnitIdRegistryDisk, LargeTableKeepsEveryId) {
  UnitIdRegistryOptions options;
  options.max_memory_entries = 0;
  UnitIdRegistry ids(std::move(options));
  constexpr std::uint64_t kIds = 190000;
  for (std::uint64_t i = 0; i < kIds; ++i) ASSERT_TRUE(ids.register_id("u" + std::to_string(i), i).inserted);
  EXPECT_GE(ids.disk_capacity(), std::uint64_t{1} << 19);
  for (std::uint64_t i = 0; i < kIds; i += 97) {
    const auto again = ids.register_id("u" + std::to_string(i), 0);
    ASSERT_FALSE(again.inserted);
    ASSERT_EQ(again.counter, i);
  }
  EXPECT_FALSE(ids.is_registered("u" + std::to_string(kIds)));
  EXPECT_EQ(ids.size(), kIds);
}
