// A host with a train audio system: a second library instance that plays
// virtual station <id> and reports on stdout what its train callbacks get.
//
//   virtual_host <workdir> <station id> <train state> <pcm out file> <seconds>
//
// Lines: "ready", "message <source> <station> <message> <ms>",
// "audio <source> <task> <bytes> <ms>". The received PCM is appended to the
// out file. The process ends after <seconds>, or when the test kills it.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "orvasdk.h"

namespace {

std::mutex g_out;
FILE* g_pcm = nullptr;
const auto g_start = std::chrono::steady_clock::now();

long long Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               g_start)
      .count();
}

void OnMessage(int source, int zod, int message) {
  std::lock_guard<std::mutex> lock(g_out);
  printf("message %d %d %d %lld\n", source, zod, message, Ms());
  fflush(stdout);
}

void OnAudio(int source, int task, unsigned char* audio, int length) {
  std::lock_guard<std::mutex> lock(g_out);
  if (g_pcm != nullptr && length > 0) {
    fwrite(audio, 1, static_cast<size_t>(length), g_pcm);
    fflush(g_pcm);
  }
  printf("audio %d %d %d %lld\n", source, task, length, Ms());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s workdir station state pcm seconds\n", argv[0]);
    return 2;
  }
  if (chdir(argv[1]) != 0) return 3;
  const int station = atoi(argv[2]);
  const int state = atoi(argv[3]);
  g_pcm = fopen(argv[4], "wb");
  const int seconds = atoi(argv[5]);
  if (g_pcm == nullptr) return 4;

  if (Orva_Initialize() != 0) return 5;
  Orva_SetNodeID(9700);
  Orva_SetTrainCallback(OnMessage, OnAudio);
  if (Orva_AddDevice(station, 9, "") != 0) return 6;
  {
    std::lock_guard<std::mutex> lock(g_out);
    printf("ready\n");
    fflush(stdout);
  }
  // The host renews its train status well within the 60 s limit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    Orva_SetTrainStatus(station, state);
    usleep(500 * 1000);
  }
  Orva_Deinitialize();
  {
    std::lock_guard<std::mutex> lock(g_out);
    fclose(g_pcm);
    g_pcm = nullptr;
  }
  return 0;
}
