// The virtual station's reception of a task's broadcast on a run of
// datagrams from the task's group: each read into the zeroed receive buffer
// (cut at its size) and handled as the reception thread does, with one
// codec state carried from datagram to datagram, the host's callback and the
// callback log on. The station plays the task when the run starts; the
// reception is not the station's current one (no play request made it), so
// an exit packet ends the reception and leaves the task alone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "harness.h"
#include "zod/zod.h"

namespace {

constexpr int kSource = 9501;
constexpr int kTask = 7;
constexpr uint32_t kSerial = 0;

void OnTrainAudio(int sourceId, int taskId, unsigned char* audio, int length) {
  if (sourceId != kSource || taskId != kTask) __builtin_trap();
  orva::fuzz::CheckAudio(audio, length, kMCastMaxPcmBytes);
}

void OnTrainMessage(int, int, int) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  g_app.pTrainAudio = OnTrainAudio;
  g_app.pTrainMessage = OnTrainMessage;
  g_app.callbackLogEnabled = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _vox_play_task_req_t_V2 request;
  memset(&request, 0, sizeof(request));
  request.taskId = kTask;
  request.zoneMask = 0xFF;
  request.mcastIp = 0xE1000001u;
  request.mcastPort = 28100;
  g_app.zod.NewTaskZones(kSource, orva::fuzz::kVirtualStation, request);

  std::vector<unsigned char> packet(kMCastMaxPacketBytes);
  std::vector<short> pcm(kMCastMaxPcmBytes / sizeof(short));
  adpcm_state state;
  memset(&state, 0, sizeof(state));
  bool ended = false;
  orva::fuzz::ForEachDatagram(data, size, [&](const uint8_t* datagram, size_t length) {
    if (ended) return;
    std::fill(packet.begin(), packet.end(), 0);
    memcpy(packet.data(), datagram, length < packet.size() ? length : packet.size());
    const int result = CZOD::HandleVirtualAudio(g_app, kSource, kTask, orva::fuzz::kVirtualStation,
                                                kSerial, packet.data(), state, pcm.data());
    if (result == -2) {
      ended = true;
      // A superseded reception leaves the task to the newer one.
      if (g_app.zod.GetTaskZOD(kSource, kTask).empty()) __builtin_trap();
    }
  });
  g_app.zod.RemoveTaskZones(kSource, kTask, orva::fuzz::kVirtualStation, 3);
  orva::fuzz::DrainLog();
  return 0;
}
