#include "stream/stream.h"

#include <gtest/gtest.h>

TEST(FillBytes, SevenBytesLeaveTheEighth) {
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0x55};
  FillBytes(bytes, 0x1AB, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[i], 0xAB);
  EXPECT_EQ(bytes[7], 0x55);
}
