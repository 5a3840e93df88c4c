// The push-to-talk receiver of a paging station on a run of datagrams from
// the station's group: each read into the zeroed receive buffer (cut at its
// size) and handled as the receiving thread does, with one codec state
// carried from datagram to datagram, the host's callback and the callback
// log on.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "harness.h"
#include "vuma/vuma.h"

namespace {

constexpr int kPcmBytes = 8192;

void OnPttAudio(int stationId, int source, unsigned char* audio, int length) {
  if (stationId != orva::fuzz::kPagingStation || source != 3) __builtin_trap();
  orva::fuzz::CheckAudio(audio, length, kPcmBytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  g_app.pVumaPttAudio = OnPttAudio;
  g_app.callbackLogEnabled = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> packet(kMCastMaxPacketBytes);
  std::vector<short> pcm(kPcmBytes / sizeof(short));
  adpcm_state state;
  memset(&state, 0, sizeof(state));
  orva::fuzz::ForEachDatagram(data, size, [&](const uint8_t* datagram, size_t length) {
    std::fill(packet.begin(), packet.end(), 0);
    memcpy(packet.data(), datagram, length < packet.size() ? length : packet.size());
    CVUMA::HandlePTTAudio(g_app, orva::fuzz::kPagingStation, packet.data(), state, pcm.data());
  });
  orva::fuzz::DrainLog();
  return 0;
}
