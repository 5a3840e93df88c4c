// The playback engine's bookkeeping: status table, sequence numbers,
// channels and stream buffers, on an engine of its own.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/orva_control_app.h"
#include "player/player.h"
#include "support/lab.h"

namespace {

// Guards g_calls, because a status can be reported on a library thread while the test thread reads
// the list.
std::mutex g_mutex;
// Task id and status in the order they were reported. Tests compare the whole list, so an extra,
// missing or reordered notification fails them.
std::vector<std::pair<int, int>> g_calls;

void OnStatus(int taskId, int status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back({taskId, status});
}

// Gives a test its own CPlayer, so the status table, sequence numbers and channels start fresh.
// The engine is still tied to the shared g_app, and TearDown only takes the callback away: a
// stream format or first multicast address stored there stays for later tests unless the test puts
// it back.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    player.reset(new CPlayer());
    player->Initialization(&g_app);
    g_app.pTaskStatus.store(OnStatus);
    g_calls.clear();
  }
  void TearDown() override { g_app.pTaskStatus.store(nullptr); }
  // A channel with live buffers for task 5, as the task thread leaves it.
  int Broadcasting(int format) {
    g_app.streamFormat.store(format);
    std::string ip;
    const int channel = player->NewChannel(5, ip);
    player->NewTaskStream44K(channel, 5);
    // Format 1 input waits in a second buffer until it is converted into the 44.1 kHz one; format
    // 0 needs only the first.
    if (format == 1) player->NewTaskStream22K(channel, 5);
    // Status 2 is needed before pushing, since PushTaskStream answers -3 for a task that is not
    // broadcasting. The last 0 asks for no notification, so g_calls stays empty.
    player->SetTaskStatus(5, 2, 0);
    return channel;
  }
  std::unique_ptr<CPlayer> player;
};

TEST_F(PlayerTest, StatusTableKeepsOrderRemovesAtZeroAndNotifiesOnRequest) {
  player->SetTaskStatus(3, 1, 1);
  player->SetTaskStatus(4, 2, 0);
  player->SetTaskStatus(6, -3, 1);
  player->SetTaskStatus(8, 0, 1);  // no entry and nothing to remove
  EXPECT_EQ(player->GetTaskStatus(3), 1);
  EXPECT_EQ(player->GetTaskStatus(8), 0);
  // Tasks 3 and 4 count as running. Task 6 sits at -3, so it is left out here although its entry
  // is still in the table.
  EXPECT_EQ(player->GetRunningTaskCounter(), 2);
  int ids[8] = {};
  EXPECT_EQ(player->GetRunningTasks(ids, 8), 3) << "failed entries count in the table";
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], 4);
  // The result is the number of entries in the table, not the number copied: room for one id still
  // answers 3.
  EXPECT_EQ(player->GetRunningTasks(ids, 1), 3);
  tagTASK_STATUS full;
  memset(&full, 0, sizeof(full));
  full.taskId = 4;
  full.status = 2;
  full.channelId = 17;
  full.audioSource = 1;
  // Replacing overwrites an existing entry as a whole but never creates one, which is what the
  // refused call for task 9 below relies on.
  EXPECT_TRUE(player->ReplaceTaskStatus(full));
  tagTASK_STATUS read;
  EXPECT_EQ(player->GetTaskStatus(4, read), 0);
  EXPECT_EQ(read.channelId, 17);
  EXPECT_EQ(player->StopTask(4), 0);
  EXPECT_EQ(player->GetTaskStatus(4, read), -1);
  EXPECT_EQ(read.taskId, 0) << "a missing entry reads as zeros";
  full.taskId = 9;
  EXPECT_FALSE(player->ReplaceTaskStatus(full)) << "a stopped task is not brought back";
  EXPECT_EQ(player->GetTaskStatus(9), 0);
  EXPECT_TRUE(player->IsTaskStoped(6, 0));
  EXPECT_FALSE(player->IsTaskStoped(3, 0));
  // Just the calls whose last argument was 1 show up. Task 8 is reported at 0 although it had no
  // entry, while StopTask(4) removed an entry without reporting it.
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{3, 1}, {6, -3}, {8, 0}}));
}

// BeginTaskStatus hands out a run number that tells two starts of the same task id apart. A thread
// passes its own number with each read or write, and a number that no longer matches the entry
// reads as 0 and changes nothing.
TEST_F(PlayerTest, AThreadOutlivingAStopLeavesALaterStartAlone) {
  const uint32_t first = player->BeginTaskStatus(20, 1);
  player->SetRunStatus(20, first, 2, 1);
  player->StopTask(20);
  const uint32_t second = player->BeginTaskStatus(20, 1);
  EXPECT_NE(first, second);
  // The first start's thread winds down only now.
  EXPECT_EQ(player->GetRunStatus(20, first), 0) << "it sees itself stopped";
  player->SetRunStatus(20, first, 0, 1);
  tagTASK_STATUS full;
  memset(&full, 0, sizeof(full));
  full.taskId = 20;
  full.status = 2;
  // The whole-entry path carries the run number inside the struct, so a stale thread is refused
  // here just as it is by SetRunStatus.
  full.run = first;
  EXPECT_FALSE(player->ReplaceTaskStatus(full));
  EXPECT_EQ(player->GetTaskStatus(20), 1) << "the later start keeps its entry";
  EXPECT_EQ(player->GetRunStatus(20, second), 1);
  player->SetRunStatus(20, second, 0, 1);
  EXPECT_EQ(player->GetTaskStatus(20), 0);
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{20, 1}, {20, 2}, {20, 1}, {20, 0}}))
      << "the stale end is not reported";
}

// What a host reads when it is told a task broadcasts, from inside the
// notification; a host that polls for status 2 races the same way.
CPlayer* g_observed = nullptr;
tagTASK_STATUS g_seenAtTwo;

// Runs inside the notification and calls back into the player, so the entry must be readable at
// that moment: a non-recursive lock held across the callback and also needed by GetTaskStatus
// would deadlock here.
void ReadEntryAtTwo(int taskId, int status) {
  OnStatus(taskId, status);
  if (status == 2 && g_observed != nullptr) g_observed->GetTaskStatus(taskId, g_seenAtTwo);
}

TEST_F(PlayerTest, BroadcastingIsPublishedWithTheWholeEntry) {
  g_observed = player.get();
  // Zeros make a notification that never came fail the checks below instead of leaving an old
  // snapshot to pass them.
  memset(&g_seenAtTwo, 0, sizeof(g_seenAtTwo));
  g_app.pTaskStatus.store(ReadEntryAtTwo);
  const uint32_t run = player->BeginTaskStatus(30, 1);
  tagTASK_STATUS full;
  memset(&full, 0, sizeof(full));
  full.taskId = 30;
  full.status = 2;
  full.channelId = 7;
  full.audioSource = 1;
  full.run = run;
  player->PublishBroadcasting(full);
  EXPECT_EQ(g_seenAtTwo.status, 2);
  EXPECT_EQ(g_seenAtTwo.audioSource, 1) << "status 2 was visible before the entry was complete";
  EXPECT_EQ(g_seenAtTwo.channelId, 7);
  // Stopped before it could publish: nothing comes back, nothing is reported.
  player->StopTask(30);
  player->PublishBroadcasting(full);
  EXPECT_EQ(player->GetTaskStatus(30), 0);
  // The fixture destroys the player after the test, so the global pointer must not outlive it.
  g_observed = nullptr;
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{30, 1}, {30, 2}}));
}

// SetTaskStatus creates an entry for a negative status, as task 6 shows in the first test.
// SetRunStatus must not: once the run is stopped, its -3 is neither stored nor reported, and a
// host sees only the start.
TEST_F(PlayerTest, AFailureAfterAStopDoesNotBringTheTaskBack) {
  const uint32_t run = player->BeginTaskStatus(40, 1);
  player->StopTask(40);
  player->SetRunStatus(40, run, -3, 1);  // the thread's late verdict
  EXPECT_EQ(player->GetTaskStatus(40), 0);
  int ids[4] = {};
  EXPECT_EQ(player->GetRunningTasks(ids, 4), 0);
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{40, 1}}));
}

TEST_F(PlayerTest, SequenceNumbersRunFromOneTo255) {
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(player->GetZODTaskSequence(), i);
  // The number after 255 is 1, so 0 is never handed out.
  EXPECT_EQ(player->GetZODTaskSequence(), 1);
}

TEST_F(PlayerTest, ChannelsAreAddressedFromTheFirstMulticastIpOnce) {
  g_app.SetFirstMulticastIp("225.0.0.250");
  std::string ip;
  EXPECT_EQ(player->NewChannel(0, ip), 0xFFFF) << "task id below 1";
  // Channel i gets the first address plus i, with a carry between octets: 250 + 6 is 256, so
  // channel 6 is 225.0.1.0. The refused task id above used up no channel, as the first one given
  // out is still 0.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(player->NewChannel(100 + i, ip), i);
    if (i == 0) {
      EXPECT_EQ(ip, "225.0.0.250");
    }
    if (i == 6) {
      EXPECT_EQ(ip, "225.0.1.0");
    }
  }
  EXPECT_EQ(player->NewChannel(400, ip), 0xFFFF) << "the pool never grows";
  EXPECT_EQ(player->GetChannelID(106), 6);
  EXPECT_EQ(player->GetChannelID(400), -1);
  EXPECT_EQ(player->GetChannelID(-5), -1);
  // Releasing -1 frees nothing. Only channel 6 is free afterwards, which makes the next result
  // unambiguous.
  player->ReleaseChannel(-1);
  player->ReleaseChannel(6);
  g_app.SetFirstMulticastIp("226.0.0.1");
  EXPECT_EQ(player->NewChannel(401, ip), 6) << "lowest free";
  EXPECT_EQ(ip, "225.0.1.0") << "the pool keeps its addresses";
  g_app.SetFirstMulticastIp("225.0.0.1");
}

TEST_F(PlayerTest, PushesAreWholeOrRefused) {
  const int channel = Broadcasting(0);
  std::vector<unsigned char> block(4097, 1);
  EXPECT_EQ(player->PushTaskStream(channel, 5, block.data(), 4097), -1) << "longer than format 0";
  // Fill to exactly 4096 below capacity, then 4096 fit and one more byte does not.
  const uint32_t fill = CPlayer::kStream44KBytes - 4096;
  for (uint32_t at = 0; at < fill; at += 4096)
    ASSERT_EQ(player->PushTaskStream(channel, 5, block.data(), std::min<uint32_t>(4096, fill - at)),
              0);
  EXPECT_EQ(player->PushTaskStream(channel, 5, block.data(), 4096), 0);
  EXPECT_EQ(player->PushTaskStream(channel, 5, block.data(), 1), -1);
  EXPECT_EQ(player->Stream44KUsed(channel), CPlayer::kStream44KBytes);
  player->SetTaskStatus(5, 1, 0);
  // The buffer is still full here, so -3 instead of -1 shows that the status decides before the
  // free space does.
  EXPECT_EQ(player->PushTaskStream(channel, 5, block.data(), 4), -3) << "not broadcasting";
  player->SetTaskStatus(5, 2, 0);
  player->RemoveTaskStream44K(channel, 5);
  EXPECT_EQ(player->PushTaskStream(channel, 5, block.data(), 4), -1) << "buffers already removed";
  g_app.streamFormat.store(0);
}

TEST_F(PlayerTest, AnEndingTaskRemovesOnlyItsOwnBuffers) {
  // Task 4 ended on the channel that task 5 holds now: its removal must
  // leave task 5's buffers in place.
  struct Kind {
    const char* name;
    void (CPlayer::*make)(int, int);
    void (CPlayer::*remove)(int, int);
    signed char (CPlayer::*push)(int, int, unsigned char*, unsigned short);
  } kinds[] = {
      {"44.1 kHz", &CPlayer::NewTaskStream44K, &CPlayer::RemoveTaskStream44K,
       &CPlayer::Push441KPcmToBuffer},
      {"22.05 kHz", &CPlayer::NewTaskStream22K, &CPlayer::RemoveTaskStream22K,
       &CPlayer::Push22KPcmToBuffer},
      {"8 kHz", &CPlayer::NewTaskStream8K, &CPlayer::RemoveTaskStream8K,
       &CPlayer::Push8KPcmToBuffer},
  };
  unsigned char block[64] = {};
  for (const Kind& k : kinds) {
    (player.get()->*k.make)(3, 5);
    (player.get()->*k.remove)(3, 4);
    EXPECT_EQ((player.get()->*k.push)(3, 5, block, sizeof(block)), 0) << k.name;
    (player.get()->*k.remove)(3, 5);
    EXPECT_EQ((player.get()->*k.push)(3, 5, block, sizeof(block)), -1) << k.name;
  }
}

TEST_F(PlayerTest, FramesAreTakenExactly) {
  const int channel = Broadcasting(0);
  std::vector<unsigned char> block(4095, 7);
  short frame[2048];
  ASSERT_EQ(player->PushTaskStream(channel, 5, block.data(), 4095), 0);
  // One byte short of a frame gives false and leaves the 4095 bytes in place, so the byte pushed
  // next completes the frame.
  EXPECT_FALSE(player->GetPcm44K(channel, 5, frame, 4096));
  EXPECT_EQ(player->Stream44KUsed(channel), 4095u);
  ASSERT_EQ(player->PushTaskStream(channel, 5, block.data(), 1), 0);
  EXPECT_TRUE(player->GetPcm44K(channel, 5, frame, 4096));
  EXPECT_EQ(player->Stream44KUsed(channel), 0u);
}

// Doubling the rate keeps a sample and puts the mean of it and its successor behind it. For the
// ramp, inputs 0, 2, 4 become 0, 1, 2, 3, 4. The last input, 880, has no successor and is
// repeated, so outputs 880 and 881 are both 880.
TEST_F(PlayerTest, Format1ChunksAreLiftedTo441KHz) {
  const int channel = Broadcasting(1);
  std::vector<unsigned char> block(2049, 0);
  EXPECT_EQ(player->PushTaskStream(channel, 5, block.data(), 2049), -1) << "longer than format 1";
  struct Case {
    const char* what;
    short (*input)(int);
    short (*output)(int);
  } cases[] = {
      // constant input stays constant
      {"constant", [](int) -> short { return 1000; }, [](int) -> short { return 1000; }},
      // a ramp of 2 per sample becomes 1 per sample; the last two repeat
      {"ramp", [](int i) -> short { return static_cast<short>(2 * i); },
       [](int i) -> short { return static_cast<short>(i < 881 ? i : 880); }},
  };
  for (const Case& c : cases) {
    short in[441];
    for (int i = 0; i < 441; ++i) in[i] = c.input(i);
    // 880 bytes are 440 samples, one short of the 882-byte chunk, so the first conversion must
    // take nothing. The two bytes pushed later complete 441 samples, which become 882 samples or
    // 1764 bytes.
    ASSERT_EQ(player->PushTaskStream(channel, 5, reinterpret_cast<unsigned char*>(in), 880), 0);
    unsigned char work[1764];
    int workBytes = 1764;
    player->ConvertPcm22KTo441K(channel, 5, 882, work, workBytes);
    EXPECT_EQ(player->Stream22KUsed(channel), 880u) << c.what << ": 880 bytes wait for more";
    ASSERT_EQ(player->PushTaskStream(channel, 5, reinterpret_cast<unsigned char*>(in) + 880, 2), 0);
    player->ConvertPcm22KTo441K(channel, 5, 882, work, workBytes);
    EXPECT_EQ(player->Stream22KUsed(channel), 0u) << c.what;
    ASSERT_EQ(player->Stream44KUsed(channel), 1764u) << c.what;
    short out[2048];
    std::vector<unsigned char> pad(4096 - 1764, 0);
    // GetPcm44K hands out only whole 4096-byte frames, so 2332 zero bytes are added straight to
    // the 44.1 kHz buffer. Reading the frame also empties that buffer for the next case.
    ASSERT_EQ(player->Push441KPcmToBuffer(channel, 5, pad.data(), 4096 - 1764), 0);
    ASSERT_TRUE(player->GetPcm44K(channel, 5, out, 4096));
    for (int i = 0; i < 882; ++i) ASSERT_EQ(out[i], c.output(i)) << c.what << " sample " << i;
  }
  g_app.streamFormat.store(0);
}

TEST(PlayerChannels, AllChannelsHeldFailsTheTaskWithMinusOne) {
  ASSERT_EQ(Orva_Initialize(), 0);
  ASSERT_EQ(Orva_SetDeviceCallback(nullptr, nullptr, nullptr, OnStatus, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(Orva_AddDevice(33, 1, orva::lab::HostIp(1).c_str()), 0);
  std::string ip;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(g_app.player.NewChannel(1000 + i, ip), i);
  const char zones[] = "0021FF";
  ASSERT_EQ(Orva_StartAudioStreamTask(30, 100, 100, 0, zones, 0), 0);
  ASSERT_TRUE(orva::lab::WaitFor([] { return Orva_GetTaskStatus(30) == -1; }, 2000));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{30, 1}, {30, -1}}));
}

}  // namespace
