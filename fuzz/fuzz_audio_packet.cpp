// The multicast audio decoder on any datagram. A receiver clears its buffer
// before each read and carries the codec state from packet to packet, so the
// same input is decoded twice: the second time from the state that the
// first packet's trailer left behind, whatever values it held.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "audio/mcast_package.h"
#include "harness.h"
#include "support/lab.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::lab::RequireLab();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned char packet[kMCastMaxPacketBytes];
  static short pcm[kMCastMaxPcmBytes / 2];
  memset(packet, 0, sizeof(packet));
  memcpy(packet, data, size < sizeof(packet) ? size : sizeof(packet));
  adpcm_state state;
  memset(&state, 0, sizeof(state));
  for (int round = 0; round < 2; ++round) {
    const int bytes = DecodeRecivePackage(packet, state, pcm);
    if (bytes > kMCastMaxPcmBytes || bytes < -2) __builtin_trap();
  }
  return 0;
}
