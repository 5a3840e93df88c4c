#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/export_frame.h"
#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_time.h"

namespace {

constexpr int kHeaderBytes = 100;
// At 44100 16-bit samples a second this is 882 samples, or 20 ms, which matches the pace of the
// sending loop.
constexpr int kBlockBytes = 1764;

// Plays one file; false when the task stopped broadcasting. The watch runs
// across files and rounds, so files shorter than its period still get looked
// at; sent tells whether any block went out.
bool PlayFile(int taskId, FILE* file, ORVA_SLEEP_RECORD& pacing, CZRTime& watch, bool& sent) {
  unsigned char block[kBlockBytes];
  for (;;) {
    Orva_SleepStart(&pacing);
    if (watch.TimeEnd() > 199) {
      if (Orva_GetTaskStatus(taskId) != 2) return false;
      watch.TimeStart();
    }
    memset(block, 0, sizeof(block));
    const size_t n = fread(block, 1, sizeof(block), file);
    if (n == 0) return true;
    Orva_SendAudioStreamProc(taskId, block, kBlockBytes);
    sent = true;
    Orva_SleepEnd(20, &pacing);
  }
}

}  // namespace

extern "C" {

ORVA_EXPORT int Orva_StartAudioFileTask(int taskId, int volume, int priority, int recovery,
                                        const char* zones, int dryContactOutput, const char* files,
                                        int repeat) {
  try {
    ORVA_FRAME();
    g_app.log.PushLogF("", 0, "=====Orva_StartAudioFileTask(%d, %d, %d, %d, '%s', %d, '%s', %d)",
                       taskId, volume, priority, recovery, zones != nullptr ? zones : "",
                       dryContactOutput, files != nullptr ? files : "", repeat);
    if (repeat < 0 || repeat > 65535) {
      g_app.log.PushLog("", 4, "Repeat is error.");
      return -1;
    }
    std::vector<std::string> paths;
    if (files != nullptr && files[0] != '\0') zrstring().SplitStringToVector(files, "|", paths);
    if (paths.empty()) {
      g_app.log.PushLog("", 4, "No audio files.");
      return -1;
    }
    const int started =
        Orva_StartAudioStreamTask(taskId, volume, priority, recovery, zones, dryContactOutput);
    if (started != 0) return started;
    int status = 1;
    while ((status = Orva_GetTaskStatus(taskId)) == 1) g_app.sleepSem.TryLock_ms(20);
    if (status <= 0) {
      g_app.log.PushLogF("", 4, "Failed to start task %d", taskId);
      return -4;
    }
    ORVA_SLEEP_RECORD pacing;
    memset(&pacing, 0, sizeof(pacing));
    CZRTime watch;
    watch.TimeStart();
    bool playing = true;
    for (int round = 1; playing && (repeat == 0 || round <= repeat); ++round) {
      bool sent = false;
      for (const std::string& raw : paths) {
        const std::string path = zrstring().trimString(raw);
        FILE* file = fopen(path.c_str(), "rb");
        if (file == nullptr) {
          g_app.log.PushLogF("", 4, "Failed to open %s", path.c_str());
          continue;
        }
        unsigned char header[kHeaderBytes];
        const size_t skipped = fread(header, 1, sizeof(header), file);
        (void)skipped;
        g_app.log.PushLogF("", 0, "Start to play file %s, repeat %d/%d, ...", path.c_str(), round,
                           repeat);
        playing = PlayFile(taskId, file, pacing, watch, sent);
        fclose(file);
        if (!playing) break;
      }
      // A round without audio (no file opened, or only headers) takes no
      // time; pace it and watch the task so that it does not spin.
      if (playing && !sent) {
        g_app.sleepSem.TryLock_ms(20);
        if (Orva_GetTaskStatus(taskId) != 2 || g_app.Stopping()) playing = false;
      }
    }
    Orva_StopTask(taskId);
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
