// The intercom's audio port on a run of datagrams: each one read into the
// receiver's buffer (cut at its size) and queued as the receiving thread
// does, then taken from the queue and delivered as the delivery thread
// does, with the codec states carried from datagram to datagram. The
// library's terminal is in a call with paging station 5000, so that audio
// from that station reaches the host's callback; the callback log is on.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/orva_control_app.h"
#include "harness.h"
#include "intercom/talker.h"

namespace {

constexpr int kOutputBytes = 8192;

void OnIntercomAudio(int stationId, unsigned char* audio, int length) {
  if (stationId != orva::fuzz::kPagingStation) __builtin_trap();
  orva::fuzz::CheckAudio(audio, length, kOutputBytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  g_app.pIntercomAudio = OnIntercomAudio;
  g_app.callbackLogEnabled = 1;
  g_app.talker.SetTalkerStatus(orva::fuzz::kTerminal, orva::fuzz::kPagingStation, kTalkTalking);
  if (!g_app.talker.IsTalkingWithVUMA(orva::fuzz::kPagingStation)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CTALKER& talker = g_app.talker;
  std::vector<unsigned char> buffer(CTALKER::kReceiveBytes);
  std::vector<unsigned char> packet(CTALKER::kStoredPacketBytes);
  std::vector<short> output(kOutputBytes / sizeof(short));
  CTALKER::VUMADecoders decoders;
  tagINTERCOM_VUMA_AUDIO record;
  orva::fuzz::ForEachDatagram(data, size, [&](const uint8_t* datagram, size_t length) {
    if (length == 0) return;  // the receiver queues no empty datagram
    const size_t n = length < buffer.size() ? length : buffer.size();
    memcpy(buffer.data(), datagram, n);
    if (talker.NewIntercomVUMAAudio(buffer.data(), static_cast<int>(n)) != 0) __builtin_trap();
    if (talker.GetFirstIntercomVUMAAudio(record) != 0) __builtin_trap();
    if (record.data.size() > static_cast<size_t>(CTALKER::kStoredPacketBytes)) __builtin_trap();
    talker.DeliverVUMAAudio(record, decoders, packet.data(), output.data());
  });
  if (talker.QueuedVUMAAudio() != 0) __builtin_trap();
  orva::fuzz::DrainLog();
  return 0;
}
