// The library's start, settings, pacing and stop, through the public header.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string ReadSdkLog() {
  std::ifstream in("orvalog/orvasdk.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for the writer thread's next batches to contain `text`.
bool LogHas(const std::string& text, int timeoutMs = 1500) {
  return orva::lab::WaitFor([&] { return ReadSdkLog().find(text) != std::string::npos; },
                            timeoutMs, 20);
}

// The library starts once per process; ctest runs every case in a process of
// its own. Run by hand in one process, later cases are skipped.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
  }
};

TEST_F(Lifecycle, AnyExportStartsTheLibraryOnce) {
  EXPECT_EQ(Orva_SetNodeID(9600), 0);
  EXPECT_EQ(Orva_Initialize(), -1);
  EXPECT_TRUE(LogHas("\tSDK version " ORVA_TEST_VERSION "\n"));
  std::string log = ReadSdkLog();
  size_t version = log.find("\tSDK version " ORVA_TEST_VERSION "\n");
  size_t init = log.find("\t-------Orva_Initialize()\n");
  size_t node = log.find("\tOrva_SetNodeID(9600)\n");
  ASSERT_NE(init, std::string::npos);
  ASSERT_NE(node, std::string::npos);
  EXPECT_LT(version, init);
  EXPECT_LT(init, node);
  // The run starts with a stamped line and two empty ones.
  EXPECT_NE(log.find("\t\n\n\n"), std::string::npos);
  EXPECT_LT(log.find("\t\n\n\n"), version);
}

TEST_F(Lifecycle, SettersCheckTheirArguments) {
  ASSERT_EQ(Orva_Initialize(), 0);
  struct {
    int (*call)(int);
    int value;
    int result;
  } ints[] = {
      {Orva_SetNodeID, 9499, -1},          {Orva_SetNodeID, 10000, -1},
      {Orva_SetNodeID, 9500, 0},           {Orva_SetNodeID, 9999, 0},
      {Orva_SetAudioStreamFormat, 2, -1},  {Orva_SetAudioStreamFormat, -1, -1},
      {Orva_SetAudioStreamFormat, 1, 0},   {Orva_SetAudioStreamFormat, 0, 0},
      {Orva_EnableCallbackLog, 2, -1},     {Orva_EnableCallbackLog, 1, 0},
      {Orva_EnableCallbackLog, 0, 0},
  };
  for (const auto& c : ints) EXPECT_EQ(c.call(c.value), c.result) << c.value;

  struct {
    int (*call)(const char*);
    const char* text;
    int result;
  } texts[] = {
      {Orva_SetFirstMulticastIP, "  226.1.1.1 ", 0},  // stored without the spaces
      {Orva_SetFirstMulticastIP, "224.1.1", -1},      // seven characters
      {Orva_SetFirstMulticastIP, "192.168.1.10", -1},
      {Orva_SetFirstMulticastIP, "230.300.1.1", -1},  // every octet counts
      {Orva_SetFirstMulticastIP, "225.0.0.1.5", -1},
      {Orva_SetFirstMulticastIP, "230.1.1.1", 0},
      {Orva_SetFirstMulticastIP, nullptr, -1},
      {Orva_SetNIC, "127.0.0.1", -1},
      {Orva_SetNIC, "225.1.1.1", -1},
      {Orva_SetNIC, "10.0.0.5", 0},
      {Orva_SetNIC, "1.2.", -1},
      {Orva_SetNIC, "10.213.0.256", -1},
      {Orva_SetNIC, "10.213.0.2.5", -1},
      {Orva_SetNIC, nullptr, -1},
  };
  for (const auto& c : texts) EXPECT_EQ(c.call(c.text), c.result) << (c.text ? c.text : "null");

  ASSERT_TRUE(LogHas("Orva_SetNIC('10.0.0.5')"));
  std::string log = ReadSdkLog();
  EXPECT_NE(log.find("\tOrva_SetFirstMulticastIP('226.1.1.1')\n"), std::string::npos);
  EXPECT_NE(log.find("\tOrva_SetFirstMulticastIP('230.1.1.1')\n"), std::string::npos);
  EXPECT_EQ(log.find("230.300.1.1"), std::string::npos);
  EXPECT_EQ(log.find("10.213.0.256"), std::string::npos);
  EXPECT_NE(log.find("\tOrva_SetNodeID(9500)\n"), std::string::npos);
  EXPECT_NE(log.find("\tOrva_SetAudioStreamFormat(1)\n"), std::string::npos);
  EXPECT_NE(log.find("\tOrva_EnableCallbackLog(1)\n"), std::string::npos);
  // Refusals leave no line.
  EXPECT_EQ(log.find("9499"), std::string::npos);
  EXPECT_EQ(log.find("224.1.1'"), std::string::npos);
  EXPECT_EQ(log.find("Orva_SetNIC('127.0.0.1')"), std::string::npos);
  EXPECT_EQ(log.find("Orva_EnableCallbackLog(2)"), std::string::npos);
}

TEST_F(Lifecycle, DeinitializeEndsPromptlyAndTheLateLinesStayQueued) {
  ASSERT_EQ(Orva_Initialize(), 0);
  ASSERT_TRUE(LogHas("-------Orva_Initialize()"));
  auto start = Clock::now();
  EXPECT_EQ(Orva_Deinitialize(), 0);
  EXPECT_LT(ElapsedMs(start), 150);
  EXPECT_EQ(Orva_Initialize(), -1);  // no way back
  EXPECT_EQ(Orva_SetNodeID(9700), 0);  // the frame still passes
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  std::string log = ReadSdkLog();
  EXPECT_EQ(log.find("-------Orva_Deinitialize()"), std::string::npos);
  EXPECT_EQ(log.find("Orva_SetNodeID(9700)"), std::string::npos);
}

TEST_F(Lifecycle, SleepEndCarriesAClampedError) {
  ORVA_SLEEP_RECORD record = {};
  EXPECT_EQ(sizeof(record), 40u);
  Orva_SleepStart(&record);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  record.carriedError = 0;
  auto start = Clock::now();
  int elapsed = Orva_SleepEnd(20, &record);
  long slept = ElapsedMs(start);
  // Upper bounds leave room for a loaded machine; the lower ones are exact.
  EXPECT_GE(slept, 19);
  EXPECT_LE(slept, 60);
  EXPECT_GE(elapsed, 22);
  EXPECT_LE(elapsed, 65);
  EXPECT_EQ(record.carriedError, elapsed - 20);

  Orva_SleepStart(&record);
  record.carriedError = 12;  // clamped to 5: sleeps 15
  start = Clock::now();
  elapsed = Orva_SleepEnd(20, &record);
  slept = ElapsedMs(start);
  EXPECT_GE(slept, 14);
  EXPECT_LE(slept, 55);
  EXPECT_EQ(record.carriedError, 5 - 20 + elapsed);

  record.carriedError = -40;  // clamped to -5: sleeps 25
  Orva_SleepStart(&record);
  elapsed = Orva_SleepEnd(20, &record);
  EXPECT_GE(elapsed, 24);
  EXPECT_LE(elapsed, 65);

  Orva_SleepStart(nullptr);
  EXPECT_EQ(Orva_SleepEnd(20, nullptr), -1);
}

TEST_F(Lifecycle, SteadyBeatOverManyPeriods) {
  ORVA_SLEEP_RECORD record = {};
  auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    Orva_SleepStart(&record);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the host's work
    Orva_SleepEnd(20, &record);
  }
  long total = ElapsedMs(start);
  // The carried error keeps the beat: 50 periods of 20 ms, within a few ms.
  EXPECT_GE(total, 990);
  EXPECT_LE(total, 1150);
}

int RunChild(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Lifecycle, ProcessExitsCleanlyWithOrWithoutDeinitialize) {
  // Fork before the library starts, so each child starts it afresh.
  EXPECT_EQ(RunChild([] {
              Orva_Initialize();
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }),
            0);
  EXPECT_EQ(RunChild([] {
              Orva_Initialize();
              Orva_Deinitialize();
            }),
            0);
  EXPECT_EQ(RunChild([] { Orva_SetNodeID(9501); }), 0);
}

}  // namespace
