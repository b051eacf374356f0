// The region rules at their edges: each limit is kept at its value and
// broken one past it, and where an entry breaks several, the module's order
// decides which reason it reports.
#include "extract/region_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EntryCase {
  const char* name;
  u32 record_size, data_size, destination, length, total;
  RefusalReason reason;
};

class RegionEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(RegionEntry, GivesTheModulesFirstReason) {
  const EntryCase& c = GetParam();
  EXPECT_EQ(RefusalReasonName(
                CheckRegionEntry(c.record_size, c.data_size, c.destination, c.length, c.total)),
            std::string(RefusalReasonName(c.reason)));
}

constexpr u32 kMax = 0xFFFFFFFFu;
using R = RefusalReason;

INSTANTIATE_TEST_SUITE_P(
    Cases, RegionEntry,
    testing::Values(
        EntryCase{"FillsItsDataAndTheImage", 25, 16, 0, 16, 16, R::kNone},
        EntryCase{"RecordOneBytePastItsBuffer", 26, 16, 0, 16, 16, R::kRegionRecordTooLarge},
        EntryCase{"DataAsLargeAsTheScratchArea", 25, 131072, 0, 16, 16, R::kNone},
        EntryCase{"DataOneBytePastTheScratchArea", 25, 131073, 0, 16, 16, R::kRegionDataTooLarge},
        EntryCase{"RecordSizeBeforeDataSize", 26, 131073, 0, 16, 16, R::kRegionRecordTooLarge},
        EntryCase{"DataSizeBeforeAnEmptyRecord", 0, 131073, 0, 0, 0, R::kRegionDataTooLarge},
        EntryCase{"EmptyRecord", 0, 16, 0, 0, 16, R::kRegionRecordUnreadable},
        EntryCase{"EmptyRecordBeforeEmptyData", 0, 0, 0, 0, 0, R::kRegionRecordUnreadable},
        EntryCase{"EmptyDataEvenForLengthZero", 25, 0, 0, 0, 0, R::kRegionDataUnreadable},
        EntryCase{"LengthOneBytePastItsData", 25, 16, 0, 17, 32, R::kRegionLongerThanData},
        EntryCase{"LongerThanDataBeforeBeyondImage", 25, 16, 100, 17, 16, R::kRegionLongerThanData},
        EntryCase{"EndsOneBytePastTheImage", 25, 16, 1, 16, 16, R::kRegionBeyondImage},
        EntryCase{"EmptyRegionAtTheImageEnd", 25, 16, 16, 0, 16, R::kNone},
        EntryCase{"StartsPastTheImage", 25, 16, 17, 0, 16, R::kRegionBeyondImage},
        EntryCase{"DestinationPlusLengthWraps", 25, 16, kMax - 7, 16, 16, R::kRegionBeyondImage}),
    [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

TEST(RegionTotal, AddsUpToFourGibAndRefusesPastIt) {
  u32 total = kMax - 16;
  EXPECT_EQ(AddRegionLength(16, &total), RefusalReason::kNone);
  EXPECT_EQ(total, kMax);
  EXPECT_EQ(AddRegionLength(0, &total), RefusalReason::kNone);
  EXPECT_EQ(AddRegionLength(1, &total), RefusalReason::kRegionTotalWraps);
  EXPECT_EQ(total, kMax);  // left as it was
}

// The values the module reports with each reason of an entry.
TEST(RegionRefusalValue, IsTheFigureThatBrokeTheRule) {
  EXPECT_EQ(RegionRefusalValue(R::kRegionRecordTooLarge, 26, 2, 3, 4), 26u);
  EXPECT_EQ(RegionRefusalValue(R::kRegionDataTooLarge, 1, 131073, 3, 4), 131073u);
  EXPECT_EQ(RegionRefusalValue(R::kRegionLongerThanData, 1, 2, 3, 4), 4u);
  EXPECT_EQ(RegionRefusalValue(R::kRegionBeyondImage, 1, 2, 3, 4), 3u);
  EXPECT_EQ(RegionRefusalValue(R::kRegionRecordUnreadable, 1, 2, 3, 4), kRefusalNoValue);
}

}  // namespace
