#include <gtest/gtest.h>

#include "tesra/record.hpp"

namespace {

TEST(MetaRecord, EmptyMeansNoFieldAndNoExtension) {
  tesra::MetaRecord meta;
  EXPECT_TRUE(meta.empty());
  meta.extensions.emplace_back("k", "v");
  EXPECT_FALSE(meta.empty());
  EXPECT_NE(meta, tesra::MetaRecord{});
}

TEST(UnitRecord, DefaultsToUnknownStatusAndNoTags) {
  tesra::UnitRecord unit;
  EXPECT_EQ(unit.status, tesra::kStatusUnknown);
  EXPECT_FALSE(unit.tags.has_value());
  EXPECT_TRUE(unit.meta.empty());
}

}  // namespace
