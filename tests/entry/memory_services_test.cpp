#include "entry/memory_services.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/host_pei.h"

TEST(MemoryServicesCompare, UnsignedByteOrderAndShortCuts) {
  const MemoryServices* m = GetMemoryServices();
  struct Case {
    const char* a;
    const char* b;
    u32 length;
    int sign;
  } cases[] = {
      {"\x01", "\xFF", 1, -1}, {"\xFF", "\x01", 1, 1}, {"AB", "AC", 2, -1},
      {"AB", "AC", 1, 0},      {"abc", "abd", 0, 0},   {"same", "same", 4, 0},
  };
  for (const Case& c : cases) {
    int r = m->Compare(c.a, c.b, c.length);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(m->Compare("AB", "AC", 2), -1);
  // The same address is equal for any length without reading it.
  EXPECT_EQ(m->Compare(reinterpret_cast<void*>(16), reinterpret_cast<void*>(16), 1000), 0);
  EXPECT_EQ(m->Compare(nullptr, reinterpret_cast<void*>(16), 0), 0);
}

TEST(MemoryServices, MapsOntoThePeiServices) {
  HostPei pei;
  ASSERT_EQ(GetPeiServicesPointer(), pei.Services());
  const MemoryServices* m = GetMemoryServices();
  EXPECT_EQ(m, GetMemoryServices());

  auto* p = static_cast<u8*>(m->Allocate(100));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(pei.InArena(p, 100));
  EXPECT_EQ(pei.counters().pool_calls, 1u);
  m->Copy(p, "abcdef", 6);
  m->Zero(p + 2, 2);
  EXPECT_EQ(std::memcmp(p, "ab\0\0ef", 6), 0);
  m->Free(p);
  m->Free(nullptr);
  EXPECT_EQ(std::memcmp(p, "ab\0\0ef", 6), 0);  // Free gives nothing back
}

TEST(MemoryServices, AllocateReturnsNullWhenThePoolFails) {
  HostPei pei;
  const MemoryServices* m = GetMemoryServices();
  // The fault hits one request, so the second Allocate(16) succeeds. The size limit is inclusive:
  // kMaxPoolRequest is granted, one byte more is not.
  pei.FailAllocationNumber(1);
  EXPECT_EQ(m->Allocate(16), nullptr);
  EXPECT_NE(m->Allocate(16), nullptr);
  EXPECT_EQ(m->Allocate(HostPei::kMaxPoolRequest + 1), nullptr);
  EXPECT_NE(m->Allocate(HostPei::kMaxPoolRequest), nullptr);
}
