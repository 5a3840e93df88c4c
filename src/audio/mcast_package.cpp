/*
 * Builds the header and trailer of multicast audio packets and decodes received ones to PCM. The
 * packet type alone selects the payload's kind and size, and with them the place of the trailer.
 * The trailer carries the coder's end state, which replaces the receiver's state after decoding,
 * so a caller that keeps one state per stream starts the next packet in step with the coder.
 */
#include "audio/mcast_package.h"

#include <string.h>

#include "kit/le.h"

MCastTypeInfo GetMCastTypeInfo(int packetType) {
  switch (packetType) {
    case 341:
    case 342:
      return {MCastPayloadKind::kAdpcm0, 1024};
    case 343:
    case 344:
      return {MCastPayloadKind::kAdpcm1, 1024};
    case 345:
    case 352:
      return {MCastPayloadKind::kAdpcm1, 441};
    case 359:
    case 360:
      return {MCastPayloadKind::kAdpcm1, 882};
    case 353:
      return {MCastPayloadKind::kPcm, 3528};
    case 354:
    case 356:
      return {MCastPayloadKind::kPcm, 4096};
    case 355:
    case 357:
      return {MCastPayloadKind::kPcm, 1764};
    case kMCastTypeExit:
      return {MCastPayloadKind::kExit, 1024};
    default:
      return {MCastPayloadKind::kNone, 0};
  }
}

void SetMCastPackageHeader(_vox_data_packet_t_mcast& packet, char coding, int sourceId,
                           int targetId) {
  // Byte addressing needs no alignment, which matters because the packed layout puts sourceId at
  // offset 6.
  unsigned char* b = reinterpret_cast<unsigned char*>(&packet);
  uint16_t type = kMCastTypeAdpcm0;
  uint16_t length = 1032;
  if (coding == 1) {
    type = kMCastTypeAdpcm1;
  } else if (coding == 2) {
    type = kMCastTypeAdpcm1Short;
    length = 520;
  }
  PutLE16(b + offsetof(_vox_data_packet_t_mcast, magic), kMCastMagic);
  PutLE32(b + offsetof(_vox_data_packet_t_mcast, sourceId), static_cast<uint32_t>(sourceId));
  PutLE32(b + offsetof(_vox_data_packet_t_mcast, targetId), static_cast<uint32_t>(targetId));
  PutLE16(b + offsetof(_vox_data_packet_t_mcast, packetType), type);
  PutLE16(b + offsetof(_vox_data_packet_t_mcast, dataLength), length);
}

void SetMCastPackageEndState(_vox_data_packet_t_mcast& packet, const adpcm_state& state) {
  unsigned char* b = reinterpret_cast<unsigned char*>(&packet);
  // The cast keeps the bits of a negative predictor: -2 goes out as 0xFFFE, and the cast back to
  // int16_t in DecodeRecivePackage restores it.
  PutLE16(b + offsetof(_vox_data_packet_t_mcast, endPredictorA),
          static_cast<uint16_t>(state.predictorA));
  PutLE16(b + offsetof(_vox_data_packet_t_mcast, endPredictorB),
          static_cast<uint16_t>(state.predictorB));
  b[offsetof(_vox_data_packet_t_mcast, endStepIndexA)] = static_cast<uint8_t>(state.stepIndexA);
  b[offsetof(_vox_data_packet_t_mcast, endStepIndexB)] = static_cast<uint8_t>(state.stepIndexB);
}

namespace {

// A trailer comes from the network: a step index beyond the table is taken
// as the largest step rather than trusted.
int8_t TrailerStepIndex(unsigned char v) { return static_cast<int8_t>(v > 88 ? 88 : v); }

}  // namespace

int DecodeRecivePackage(unsigned char* packet, adpcm_state& state, short* pcm) {
  const int type = GetLE16(packet + offsetof(_vox_data_packet_t_mcast, packetType));
  const MCastTypeInfo info = GetMCastTypeInfo(type);
  const int n = info.payloadBytes;
  unsigned char* payload = packet + kMCastHeaderBytes;
  switch (info.kind) {
    case MCastPayloadKind::kExit:
      return -2;
    case MCastPayloadKind::kPcm:
      memcpy(pcm, payload, static_cast<size_t>(n));
      return n;
    case MCastPayloadKind::kAdpcm0:
    case MCastPayloadKind::kAdpcm1: {
      // Must run before the trailer is loaded into state: decoding continues from the state passed
      // in, while the trailer holds the state at this packet's end.
      adpcm_decoder(reinterpret_cast<char*>(payload), pcm, n, &state,
                    info.kind == MCastPayloadKind::kAdpcm0 ? 0 : 1);
      // With a 441-byte payload the trailer starts at byte 459 of the packet, not at the struct's
      // fixed offset of 1042.
      const unsigned char* end = payload + n;
      state.predictorA = static_cast<int16_t>(GetLE16(end));
      state.predictorB = static_cast<int16_t>(GetLE16(end + 2));
      state.stepIndexA = TrailerStepIndex(end[4]);
      state.stepIndexB = TrailerStepIndex(end[5]);
      // One code byte holds two 16-bit samples, so it yields four PCM bytes: 1024 gives 4096,
      // exactly kMCastMaxPcmBytes.
      return 4 * n;
    }
    case MCastPayloadKind::kNone:
      break;
  }
  return 0;
}
