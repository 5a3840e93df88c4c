// Network AUX tasks, zones added to a running task, and the file task, each
// against fake play stations on the other lab hosts.
#include <string.h>

#include <atomic>
#include <thread>

#include "lab/broadcast_helpers.h"

namespace {

using namespace broadcast;

TEST(BroadcastTasks, NetAuxTaskTriggersWithTheAuxVariantAndClosesAtTheEnd) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  const char zones[] = "0021FF";
  ASSERT_EQ(Orva_StartNetAUXTask(11, 7001, 4, "239.1.1.1", 120, 0, zones, 0), 0);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(11) == 2; }, 8000));
  EXPECT_EQ(Orva_StartNetAUXTask(11, 7001, 4, "239.1.1.1", 120, 0, zones, 0), -2);
  const std::vector<unsigned char> p = Unhex(RequestHex(*station).at(0));
  EXPECT_EQ(Le16(p, 4), 136u);
  EXPECT_EQ(Le32(p, 13), 4u) << "AUX port";
  EXPECT_EQ(Le32(p, 17), 11u);
  EXPECT_EQ(Le32(p, 38), 255u);
  EXPECT_EQ(Le32(p, 54), 0xEF010101u) << "the source device's group";
  EXPECT_EQ(Le32(p, 62), 7001u) << "AUX source device";
  ASSERT_EQ(Orva_StopTask(11), 0);
  ASSERT_TRUE(WaitFor([] { return SawStatus(11, 0); }, 2000));
  EXPECT_EQ(StatusesOf(11), (std::vector<int>{1, 2, 0}));
  ASSERT_TRUE(WaitFor([&] { return station->Count(0x0101) == 1; }, 2000));
  EXPECT_EQ(ExitCount(*station, "239.1.1.1"), 0);

  struct Case {
    int device, port;
    const char* group;
    int result;
    const char* why;
  } cases[] = {
      {7000, 4, "239.1.1.1", 0, "QEL input 4"},
      {999, 3, "239.1.1.1", -1, "ZOD inputs are 0 to 2"},
      {1000, 0, "239.1.1.1", -1, "no such device family"},
      {7000, 5, "239.1.1.1", -1, "QEL inputs are 0 to 4"},
      {7000, 0, nullptr, -1, "null group"},
      {7000, 0, "", -1, "empty group"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Orva_StartNetAUXTask(12, c.device, c.port, c.group, 120, 0, zones, 0), c.result)
        << c.why;
  }
  Orva_StopTask(12);
  EXPECT_TRUE(WaitFor([] { return SawStatus(12, 0); }, 8000)) << "the accepted case's thread ends";
}

TEST(BroadcastTasks, AddedZonesAreTriggeredWithTheTaskValuesButNotClosed) {
  RegisterCallbacks();
  auto first = StartStation(1, 33, "accept");
  auto added = StartStation(2, 34, "accept");
  const char zones[] = "0021FF";
  EXPECT_EQ(Orva_AddZones(13, "0022FF"), -2) << "no such task";
  ASSERT_EQ(Orva_StartAudioStreamTask(13, 100, 90, 0, zones, 1), 0);
  EXPECT_EQ(Orva_AddZones(13, "002200"), -1);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(13) == 2; }, 8000));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Orva_AddZones(13, "002281"), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.1)
      << "AddZones does not wait for the station";
  ASSERT_TRUE(WaitFor([&] { return PlayRequests(*added) == 1; }, 2000));
  const std::vector<unsigned char> a = Unhex(RequestHex(*first).at(0));
  const std::vector<unsigned char> b = Unhex(RequestHex(*added).at(0));
  EXPECT_EQ(Le16(b, 0), Le16(a, 0)) << "same sequence";
  EXPECT_EQ(Le16(b, 4), Le16(a, 4)) << "same priority";
  EXPECT_EQ(Le32(b, 54), Le32(a, 54)) << "same group";
  EXPECT_EQ(Le32(b, 38), 0x81u);
  EXPECT_EQ(b[8], 0x81) << "dry contact from the task";
  // The added station hears the audio too.
  std::vector<short> pcm = TestPcm(4096);
  PushAll(13, reinterpret_cast<unsigned char*>(pcm.data()), pcm.size() * 2, 4096, 0);
  EXPECT_TRUE(WaitFor([&] { return AudioCount(*added, "225.0.0.1") == 2; }, 2000));
  ASSERT_EQ(Orva_StopTask(13), 0);
  ASSERT_TRUE(WaitFor([] { return SawStatus(13, 0); }, 2000));
  ASSERT_TRUE(WaitFor([&] { return first->Count(0x0101) == 1; }, 2000));
  EXPECT_EQ(added->Count(0x0101), 0) << "added stations are not closed";
}

std::string WriteAudioFile(const std::string& name, const std::vector<short>& pcm) {
  std::vector<unsigned char> bytes(100 + pcm.size() * 2, 0xAB);  // header, skipped unread
  if (!pcm.empty()) memcpy(bytes.data() + 100, pcm.data(), pcm.size() * 2);
  return WriteFile(name, bytes.data(), bytes.size());
}

TEST(BroadcastTasks, FileTaskPlaysEachFileInPaddedBlocksAndRepeats) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  // 2000 bytes of audio: one full block and one of 236 bytes plus zeros.
  const std::vector<short> audio = TestPcm(1000, 5);
  const std::string file = WriteAudioFile("a.wav", audio);
  // What the stream must carry: two rounds of the file in 1764-byte blocks.
  std::vector<short> expected;
  for (int round = 0; round < 2; ++round) {
    expected.insert(expected.end(), audio.begin(), audio.end());
    expected.resize(expected.size() + (3528 - 2000) / 2, 0);
  }
  const std::string expectedPath = WriteFile("expected.pcm", expected.data(), expected.size() * 2);
  const std::string files = "missing.wav | " + file;
  const char zones[] = "0021FF";
  EXPECT_EQ(Orva_StartAudioFileTask(14, 100, 100, 0, zones, 0, files.c_str(), 65536), -1);
  EXPECT_EQ(Orva_StartAudioFileTask(14, 100, 100, 0, zones, 0, "", 1), -1);
  EXPECT_TRUE(StatusesOf(14).empty());
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(Orva_StartAudioFileTask(14, 100, 100, 0, zones, 0, files.c_str(), 2), 0);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Four blocks at 20 ms each, after the trigger.
  EXPECT_GE(took, 0.075);
  ASSERT_TRUE(WaitFor([] { return SawStatus(14, 0); }, 2000));
  EXPECT_EQ(StatusesOf(14), (std::vector<int>{1, 2, 0}));
  const Verdict v = Verify(*station, "225.0.0.1", expectedPath, 100);
  EXPECT_EQ(v.expected, 1) << "7056 bytes make one frame";
  EXPECT_EQ(v.received, 1);
  EXPECT_EQ(v.matched, 1);
}

// The status is looked at every 200 ms of playback, across files and
// rounds: files shorter than that, or with no audio at all, must not hide a
// stop.
TEST(BroadcastTasks, FileTaskEndsSoonAfterAStopWhateverItsFilesLengths) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  const std::string longFile = WriteAudioFile("long.wav", TestPcm(44100 * 5, 9));
  const std::string shortFile = WriteAudioFile("short.wav", TestPcm(882 * 4, 3));  // 80 ms
  const std::string headerOnly = WriteAudioFile("header.wav", {});  // 100 bytes, no audio
  const char zones[] = "0021FF";
  struct Case {
    std::string files;
    int repeat;
    long long minFrames, maxFrames;  // about 1764 bytes each 20 ms while audio goes out
    const char* why;
  } cases[] = {
      {longFile, 0, 5, 10, "one long file"},
      {"nothing-here.wav", 0, 0, 0, "rounds that open nothing"},
      {shortFile, 0, 5, 10, "a file of four blocks, endless"},
      {shortFile, 1000, 5, 10, "a file of four blocks, many rounds"},
      {headerOnly, 0, 0, 0, "a header and no audio"},
      {headerOnly + "|" + shortFile, 0, 5, 10, "a header-only file before a short one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const long long framesBefore = AudioCount(*station, "225.0.0.1");
    std::atomic<int> result{99};
    std::atomic<bool> returned{false};
    std::thread player([&] {
      result = Orva_StartAudioFileTask(15, 100, 100, 0, zones, 0, c.files.c_str(), c.repeat);
      returned = true;
    });
    const bool broadcasting = WaitFor([] { return Orva_GetTaskStatus(15) == 2; }, 8000);
    if (!broadcasting) {
      Orva_StopTask(15);
      player.join();
      std::string seen;
      for (int st : StatusesOf(15)) seen += std::to_string(st) + " ";
      FAIL() << "the file task did not reach broadcasting: " << c.files << ", result "
             << result << ", statuses " << seen << ", play requests " << PlayRequests(*station);
    }
    // Let it play (or idle over files without audio) for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point stop = Clock::now();
    ASSERT_EQ(Orva_StopTask(15), 0);
    const bool ended = WaitFor([&] { return returned.load(); }, 2000);
    const double after = std::chrono::duration<double>(Clock::now() - stop).count();
    if (!ended) {
      // A call that missed the stop ends once its files are gone.
      for (const std::string* f : {&longFile, &shortFile, &headerOnly}) remove(f->c_str());
    }
    player.join();
    EXPECT_TRUE(ended) << "still playing 2 s after the stop: " << c.files;
    EXPECT_EQ(result, 0);
    EXPECT_LT(after, 0.3) << c.files;
    ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(15) == 0; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 300 ms of play give six or seven frames.
    const long long frames = AudioCount(*station, "225.0.0.1") - framesBefore;
    EXPECT_GE(frames, c.minFrames) << c.files;
    EXPECT_LE(frames, c.maxFrames) << c.files;
    if (!ended) break;
  }
}

}  // namespace
