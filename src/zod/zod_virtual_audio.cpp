// Reception of the broadcasts addressed to a virtual station: the task's
// group is joined, every packet decoded and handed to the host.
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "zod/zod.h"

namespace {

// A packet type that carries 4096 bytes of PCM is 4124 bytes long: the
// datagram is read whole so that its tail is not lost.
const int kReceiveBytes = kMCastMaxPacketBytes;
const int kReceiveTimeoutMs = 200;
const unsigned int kPresencePeriodMs = 29;
const unsigned int kSilenceLimitMs = 4999;

void ReportTrainMessage(COrvaControlApp& app, int sourceId, int zodId, int message) {
  PTRAINMESSAGE callback = app.pTrainMessage.load();
  if (callback == nullptr) return;
  callback(sourceId, zodId, message);
  if (app.CallbackLogOn())
    app.log.PushLog2F("PTRAINMESSAGE", "PTRAINMESSAGE(%u, %u, %u)", static_cast<unsigned>(sourceId),
                      static_cast<unsigned>(zodId), static_cast<unsigned>(message));
}

}  // namespace

CZRUDP* CZOD::JoinTaskGroup(COrvaControlApp& app, const _vox_play_task_req_t_V2& request) {
  CZRUDP* udp = new CZRUDP;
  // A failed join is not fatal: the reception then hears nothing and ends
  // by one of its other exits. The half-made socket is closed, since it may
  // block its reads without a time-out and hold the thread for good.
  if (udp->join_multicast_recv(ConvertIPToString(request.mcastIp),
                               static_cast<int>(request.mcastPort), app.GetNicIp(),
                               kReceiveTimeoutMs) != 0)
    udp->close_multicast();
  return udp;
}

int CZOD::HandleVirtualAudio(COrvaControlApp& app, int sourceId, int taskId, int zodId,
                             uint32_t serial, unsigned char* packet, adpcm_state& state,
                             short* pcm) {
  const int result = DecodeRecivePackage(packet, state, pcm);
  if (result > 0) {
    PTRAINAUDIO audio = app.pTrainAudio.load();
    if (audio == nullptr) return result;
    audio(sourceId, taskId, reinterpret_cast<unsigned char*>(pcm), result);
    if (app.CallbackLogOn())
      app.log.PushLog2F("PTRAINAUDIO", "PTRAINAUDIO(%u, %u, {%u,%u,%u,%u,%u,%u,%u,%u ...}, %u)",
                        static_cast<unsigned>(sourceId), static_cast<unsigned>(taskId),
                        static_cast<unsigned>(pcm[0]), static_cast<unsigned>(pcm[1]),
                        static_cast<unsigned>(pcm[2]), static_cast<unsigned>(pcm[3]),
                        static_cast<unsigned>(pcm[4]), static_cast<unsigned>(pcm[5]),
                        static_cast<unsigned>(pcm[6]), static_cast<unsigned>(pcm[7]),
                        static_cast<unsigned>(result));
  } else if (result == -2) {
    if (app.zod.ReceptionCurrent(static_cast<uint32_t>(zodId), serial) &&
        app.zod.RemoveTaskZones(sourceId, taskId, zodId, 1) == 1)
      app.zod.SetTaskAudioID(zodId, 0, 0);
    app.log.PushLogF("", 0, "Exit player for receive multicast exit, virtual ZOD %d", zodId);
  }
  return result;
}

void* CZOD::ThreadRecvMulticastAudio(void* arg) {
  tagVIRTUAL_RECEPTION* reception = static_cast<tagVIRTUAL_RECEPTION*>(arg);
  if (reception == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  const _vox_cmd_packet_t packet = reception->block.packet;
  const uint32_t serial = reception->serial;
  std::unique_ptr<CZRUDP> socket(reception->udp);
  delete reception;
  CZRUDP& udp = *socket;

  COrvaControlApp& app = g_app;
  _vox_play_task_req_t_V2 request;
  DecodePlayTaskRequest(packet.payload, request);
  const int sourceId = static_cast<int>(packet.sourceId);
  const int zodId = static_cast<int>(packet.targetId);
  const int taskId = static_cast<int>(request.taskId);

  std::vector<unsigned char> buffer(kReceiveBytes);
  std::vector<short> pcm(kMCastMaxPcmBytes / sizeof(short));
  adpcm_state state;
  memset(&state, 0, sizeof(state));
  CZRTime silence;
  silence.TimeStart();
  CZRTime presence;
  // The library's shutdown ends the thread too, so that no callback reaches
  // the host after Orva_Deinitialize has returned.
  while (!app.Stopping()) {
    if (presence.TimeEnd() > kPresencePeriodMs) {
      const std::vector<int> stations = app.zod.GetTaskZOD(sourceId, taskId);
      // A newer play request for the station, even of this same task, has
      // a reception of its own.
      if (std::find(stations.begin(), stations.end(), zodId) == stations.end() ||
          !app.zod.ReceptionCurrent(packet.targetId, serial)) {
        app.log.PushLogF("", 0, "Exit player for ZOD has none task, virtual ZOD %d", zodId);
        break;
      }
      presence.TimeStart();
    }
    if (silence.TimeEnd() > kSilenceLimitMs) {
      app.log.PushLogF("", 0, "Exit player for receive multicast audio timeout over 5s, virtual ZOD %d",
                       zodId);
      // A superseded reception leaves the task to the newer one.
      if (app.zod.ReceptionCurrent(packet.targetId, serial)) {
        app.zod.RemoveTaskZones(sourceId, taskId, zodId, 1);
        app.zod.SetTaskAudioID(zodId, 0, 0);
      }
      break;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    const int length = udp.recv_multicast_data(reinterpret_cast<char*>(buffer.data()), kReceiveBytes);
    if (length < 0) {
      memset(&state, 0, sizeof(state));
      usTimer(2);
      continue;
    }
    silence.TimeStart();
    if (HandleVirtualAudio(app, sourceId, taskId, zodId, serial, buffer.data(), state,
                           pcm.data()) == -2)
      break;
  }
  ReportTrainMessage(app, sourceId, zodId, 2);
  udp.close_multicast();
  app.zod.ReceptionEnded(packet.targetId);
  return nullptr;
}
