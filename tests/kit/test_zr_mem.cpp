/*
 * Checks that CZRMem keeps the leading bytes when it is resized, and that size zero, Release and
 * FreeData each leave a null pointer.
 */
#include "kit/zr_mem.h"

#include <gtest/gtest.h>

namespace {

TEST(CZRMem, ResizeKeepsPrefixAndZeroFills) {
  unsigned char* data = nullptr;
  // The constructor hands out its buffer through data; after a resize the checks use the returned
  // pointer instead.
  CZRMem mem(&data, 2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(mem.GetSize(), 2u);
  data[0] = 1;
  data[1] = 2;
  unsigned char* grown = mem.SetSize(4);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[0], 1);
  EXPECT_EQ(grown[1], 2);
  EXPECT_EQ(grown[2], 0);
  EXPECT_EQ(grown[3], 0);
  unsigned char* shrunk = mem.SetSize(1);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk[0], 1);
  EXPECT_EQ(mem.GetSize(), 1u);
  EXPECT_EQ(mem.SetSize(0), nullptr);
  EXPECT_EQ(mem.GetSize(), 0u);
  EXPECT_EQ(mem.GetData(), nullptr);
}

TEST(CZRMem, ReleaseAndFreeData) {
  CZRMem mem;
  EXPECT_EQ(mem.GetData(), nullptr);
  mem.SetSize(16);
  mem.Release();
  EXPECT_EQ(mem.GetSize(), 0u);
  EXPECT_EQ(mem.GetData(), nullptr);
  unsigned char* loose = new unsigned char[4];
  CZRMem::FreeData(loose);
  // FreeData clears the caller's own pointer as well.
  EXPECT_EQ(loose, nullptr);
}

}  // namespace
