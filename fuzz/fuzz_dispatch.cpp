// The command dispatch as the receiving threads drive it: one datagram from
// one sender address. Byte 0 of the input picks the sender, the rest is the
// datagram (truncated to the receive buffer, short ones read as zero-filled).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/orva_control_app.h"
#include "harness.h"
#include "protocol/communication.h"
#include "protocol/vox_cmd_packet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string sender = orva::fuzz::SenderFromByte(data[0]);
  size_t length = size - 1;
  if (length > static_cast<size_t>(CCommunication::kReceiveBufferSize))
    length = CCommunication::kReceiveBufferSize;
  _vox_cmd_packet_t packet;
  DecodeCmdPacket(data + 1, length, packet);
  g_app.communication.ProcessResponse(&packet, sender);

  // What the worker threads would do with the filed records, now and then,
  // so that the merge runs over what the handlers accepted.
  static unsigned calls = 0;
  if (++calls % 64 == 0) g_app.zod.UpdateZODStatus();
  orva::fuzz::DrainLog();
  return 0;
}
