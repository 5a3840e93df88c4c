#include "player/stream_buffer.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "support/lab.h"

namespace {

using orva::lab::ResidentKiB;

// Tasks come and go on the same channels: each run's buffers must go back
// to the system when the run ends, or resident memory climbs by up to the
// whole capacity of every channel (the allocator keeps a freed block for
// its next caller, and zero-fills it resident when that caller asks for a
// cleared one).
TEST(StreamBuffer, BuffersOfEndedRunsGoBackToTheSystem) {
  const int channels = 100;
  const uint32_t capacity = 1920000;
  std::vector<std::unique_ptr<CStreamBuffer>> buffers;
  for (int c = 0; c < channels; ++c) buffers.emplace_back(new CStreamBuffer());
  std::vector<unsigned char> block(16384, 0x5A);
  // Small blocks that live on between the buffers, as a task's other
  // records do, so that freed storage cannot simply fall off the heap's top.
  std::vector<std::unique_ptr<char[]>> pins;
  long afterFirst = 0;
  for (int run = 0; run < 6; ++run) {
    for (int c = 0; c < channels; ++c) {
      ASSERT_TRUE(buffers[c]->New(run * channels + c + 1, capacity));
      pins.emplace_back(new char[256]);
      // A host a little ahead of the sender: the first pages are touched.
      for (int i = 0; i < 4; ++i) ASSERT_EQ(buffers[c]->Push(block.data(), block.size()), 0);
    }
    for (int c = 0; c < channels; ++c) buffers[c]->Remove();
    if (run == 0) afterFirst = ResidentKiB();
  }
  const long growth = ResidentKiB() - afterFirst;
  EXPECT_LT(growth, 4096) << "resident memory grew by " << growth << " KiB over five runs";
}

// A new run starts empty, and its storage reads as zero where nothing was
// pushed, even on a channel whose last run filled it.
TEST(StreamBuffer, NewRunStartsEmpty) {
  CStreamBuffer buffer;
  ASSERT_TRUE(buffer.New(1, 8192));
  std::vector<unsigned char> block(8192, 0x77);
  ASSERT_EQ(buffer.Push(block.data(), block.size()), 0);
  EXPECT_EQ(buffer.Push(block.data(), 1), -1) << "full";
  ASSERT_TRUE(buffer.New(2, 8192));
  EXPECT_EQ(buffer.Used(), 0u);
  EXPECT_EQ(buffer.TaskId(), 2);
  EXPECT_EQ(buffer.Capacity(), 8192u);
  CZRSemLocker locker(&buffer.lock());
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(buffer.dataLocked()[i], 0) << i;
}

// Pulls and the converter's reads from the front return the bytes in the
// order they were pushed, across the moves of the front back to the start
// of the storage and pushes that only fit once it has moved; the reader is
// woken by each push that reaches the ready level, and by no other.
TEST(StreamBuffer, BytesComeOutInPushOrderAndPushesReachingTheReadyLevelWakeTheReader) {
  const uint32_t capacity = 200000;
  CStreamBuffer buffer;
  ASSERT_TRUE(buffer.New(1, capacity));
  buffer.SetReadyLevel(4096);
  CZRSem waker;
  waker.Lock();
  buffer.SetWaker(&waker);
  int wakeUps = 0;
  std::deque<unsigned char> model;
  std::mt19937 random(7);
  unsigned char next = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t before = buffer.Used();
    if (random() % 2 == 0) {
      // Pushes from a byte to several frames, some of which do not fit.
      const uint32_t length = 1 + random() % (step % 500 < 250 ? 2000 : 9000);
      std::vector<unsigned char> block(length);
      for (unsigned char& b : block) b = next++;
      const bool fits = model.size() + length <= capacity;
      ASSERT_EQ(buffer.Push(block.data(), length), fits ? 0 : -1) << step;
      if (fits) model.insert(model.end(), block.begin(), block.end());
      else next = static_cast<unsigned char>(next - length);
    } else if (random() % 3 == 0) {
      // The converter's way: read the front under the lock, then drop it.
      const uint32_t length = 1 + random() % 3000;
      CZRSemLocker locker(&buffer.lock());
      if (buffer.usedLocked() >= length) {
        const unsigned char* front = buffer.dataLocked();
        for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(front[i], model[i]) << step;
        buffer.DropFrontLocked(length);
        model.erase(model.begin(), model.begin() + length);
      }
    } else {
      const uint32_t length = 4096;
      std::vector<unsigned char> out(length);
      const bool enough = model.size() >= length;
      ASSERT_EQ(buffer.Pull(out.data(), length), enough) << step;
      if (enough) {
        for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(out[i], model[i]) << step << " " << i;
        model.erase(model.begin(), model.begin() + length);
      }
    }
    ASSERT_EQ(buffer.Used(), model.size()) << step;
    if (before < 4096 && buffer.Used() >= 4096) ++wakeUps;
    ASSERT_EQ(waker.value(), wakeUps) << step;
  }
  EXPECT_GT(wakeUps, 100);
}

}  // namespace
