/*
 * Pushes entries into a log object's in-memory queues, calls a save method to flush them, then
 * reads the written files back line by line. In the fixture tests saving happens only when a test
 * asks for it, so queue sizes and file contents are known at each step. Each of these tests gets
 * its own directory, and the global application object is pointed there because the save methods
 * find their files through it.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/orva_control_app.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Works in the lab's fresh directory; the library is never started here, so
// no worker thread drains the queues behind the test's back.
class CLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    dir_ = std::string(cwd) + "/case_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/orvalog").c_str(), 0755), 0);
    // log_ is built before this runs, so the directory has to be looked up later than
    // construction. Setting the global again for each test also undoes a change made by an earlier
    // one.
    g_app.SetWorkDir(dir_);
  }
  std::string SdkLog() const { return dir_ + "/orvalog/orvasdk.log"; }
  std::string dir_;
  CLog log_;
};

TEST(GetNowString, Modes) {
  EXPECT_TRUE(std::regex_match(GetNowString(0),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
  EXPECT_TRUE(std::regex_match(GetNowString(3), std::regex(R"(\d{4}-\d\d-\d\d)")));
  EXPECT_EQ(GetNowString(1), "");
}

TEST_F(CLogTest, LineFormatByLevel) {
  log_.PushLog("", 4, "Device type is error.");
  // The first argument leaves no trace in the saved line: the pattern below allows only stamp, tab
  // and text.
  log_.PushLog("Player", 0, "plain");
  log_.PushLog("", 7, "other level");
  log_.PushLog("", 0, "\n\n");
  log_.SaveSDKLog();
  std::vector<std::string> lines = ReadLines(SdkLog());
  // Three single lines, plus three from the last entry: two from its own newlines and one from the
  // newline that ends an entry.
  ASSERT_EQ(lines.size(), 6u);
  const std::string stamp = R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "\t\\*\\*\\*\\*\\*Device type is error\\.")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "\tplain"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "\tother level"))) << lines[2];
  // "\n\n" gives a stamped line followed by two empty lines.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + "\t"))) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "");
  // Nothing queued: nothing written, the file is untouched.
  log_.SaveSDKLog();
  EXPECT_EQ(ReadLines(SdkLog()).size(), 6u);
}

TEST_F(CLogTest, FullQueueDropsTheOldest) {
  for (size_t i = 0; i <= CLog::kMaxLines; ++i) log_.PushLog("", 0, "line " + std::to_string(i));
  EXPECT_EQ(log_.QueuedLines(), CLog::kMaxLines);
  log_.SaveSDKLog();
  std::vector<std::string> lines = ReadLines(SdkLog());
  ASSERT_EQ(lines.size(), CLog::kMaxLines);
  EXPECT_NE(lines.front().find("\tline 1"), std::string::npos);
  EXPECT_EQ(lines.front().find("\tline 1"), lines.front().size() - 7);
  EXPECT_NE(lines.back().find("\tline 10240"), std::string::npos);
}

TEST_F(CLogTest, BurstFromEightThreadsKeepsTheNewestInOrder) {
  const int kThreads = 8, kPerThread = 12500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i)
        log_.PushLog("", 0, "t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  log_.PushLog("", 0, "final");
  EXPECT_EQ(log_.QueuedLines(), CLog::kMaxLines);
  log_.SaveSDKLog();
  std::vector<std::string> lines = ReadLines(SdkLog());
  ASSERT_EQ(lines.size(), CLog::kMaxLines);
  EXPECT_NE(lines.back().find("\tfinal"), std::string::npos);
  // Numbers may skip where old entries were dropped, but within one thread they must rise;
  // starting at -1 lets number 0 pass.
  std::vector<int> last(kThreads, -1);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(sscanf(lines[i].c_str() + lines[i].find('\t') + 1, "t%d %d", &t, &n), 2);
    ASSERT_GT(n, last[t]) << "thread " << t << " out of order";
    last[t] = n;
  }
  // Every thread's newest line survives unless all of its lines were older.
  int finishedLast = 0;
  // The last push made by the threads is among the 10239 lines kept besides "final", and it is its
  // own thread's number 12499, so at least one thread counts here.
  for (int t = 0; t < kThreads; ++t) finishedLast += last[t] == kPerThread - 1;
  EXPECT_GE(finishedLast, 1);
}

TEST_F(CLogTest, FilePastFiftyMiBIsDeletedAndRestartedWithMarker) {
  ASSERT_EQ(truncate(SdkLog().c_str(), 0), -1);  // not there yet
  {
    // truncate creates no file, so one byte is written first; the temporary stream closes at the
    // end of the statement.
    std::ofstream(SdkLog()).put('x');
  }
  ASSERT_EQ(truncate(SdkLog().c_str(), CLog::kMaxFileSize - 10), 0);
  EXPECT_EQ(WriteLog(SdkLog(), std::string(5, 'a')), 0);  // 5 short: kept
  // Cuts the five letters off again, back to 10 bytes short, so that the stamped 100-letter line
  // would cross the limit.
  ASSERT_EQ(truncate(SdkLog().c_str(), CLog::kMaxFileSize - 10), 0);
  log_.PushLog("", 0, std::string(100, 'b'));
  log_.SaveSDKLog();
  std::vector<std::string> lines = ReadLines(SdkLog());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t-{12}remove log-{12})")))
      << lines[0];
}

TEST_F(CLogTest, CallbackEntriesGoToOneFilePerKnownType) {
  log_.PushLog2("PZODSTATUS", 0, "PZODSTATUS(1, 1, 0, {0,0,0,0,0,0,0,0}, 0, 0)");
  log_.PushLog2("PZONESTATUS", 0, "zone line");
  log_.PushLog2("PZODSTATUS", 0, "second");
  log_.PushLog2("NOTATYPE", 0, "dropped");
  log_.PushLog2(std::string(80, 'N'), 0, "long name cut to 49");
  log_.PushLog2("PTRAINAUDIO", 0, std::string(3000, 'z'));
  log_.SaveCallbackLog();
  std::vector<std::string> zod = ReadLines(dir_ + "/orvalog/PZODSTATUS.log");
  ASSERT_EQ(zod.size(), 2u);
  EXPECT_NE(zod[0].find("\tPZODSTATUS(1, 1, 0"), std::string::npos);
  EXPECT_NE(zod[1].find("\tsecond"), std::string::npos);
  EXPECT_EQ(ReadLines(dir_ + "/orvalog/PZONESTATUS.log").size(), 1u);
  std::vector<std::string> train = ReadLines(dir_ + "/orvalog/PTRAINAUDIO.log");
  ASSERT_EQ(train.size(), 1u);
  EXPECT_EQ(train[0].size(), 2047u);  // stamp + tab + text, cut
  EXPECT_FALSE(Exists(dir_ + "/orvalog/NOTATYPE.log"));
  EXPECT_FALSE(Exists(dir_ + "/orvalog/PZODVOLUME.log"));
  EXPECT_FALSE(Exists(dir_ + "/orvalog/" + std::string(49, 'N') + ".log"));
  // Entries of an unknown type leave the queue too, although no file is written for them.
  EXPECT_EQ(log_.QueuedCallbackEntries(), 0u);
}

TEST_F(CLogTest, UnwritableDirectoryLosesTheBatchQuietly) {
  // The save cannot open a file below a directory that does not exist; it must neither create it
  // nor keep the entry for a later try.
  g_app.SetWorkDir(dir_ + "/missing");
  log_.PushLog("", 0, "lost");
  log_.SaveSDKLog();
  EXPECT_EQ(log_.QueuedLines(), 0u);
  EXPECT_FALSE(Exists(dir_ + "/missing"));
}

}  // namespace
