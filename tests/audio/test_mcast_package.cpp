/*
 * Builds multicast audio packets by hand or with the sender functions, runs them through
 * DecodeRecivePackage and checks the byte count, the samples and the decoder state that comes
 * back. Datagram writes raw bytes, so the decoder is tested apart from the sender, while the
 * round-trip and golden tests join both ends. An ADPCM packet carries the coder's end state behind
 * its payload and the receiver takes it over for the next packet, so the order of packets in a
 * stream matters.
 */
#include "audio/mcast_package.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "golden/golden_file.h"

namespace {

using Buffer = std::vector<unsigned char>;

// Reads low byte first, one byte at a time, so the result depends neither on the host's byte order
// nor on alignment.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by 24
// would not fit a signed int. The bytes FE FF FF FF give 0xFFFFFFFE.
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Keeps the low 16 bits, so negative predictors are stored in two's complement: -2000 is 0xF830
// and goes out as 0x30, 0xF8.
void Put16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// A received datagram as a receiver holds it: a cleared 4124-byte buffer
// with the type at offset 14, the payload from 18 and the trailer after it.
Buffer Datagram(int type, const Buffer& payload, int pa = 0, int pb = 0, int ia = 0, int ib = 0) {
  // The largest payload used, 4096 bytes, puts the end of the trailer at 18 + 4096 + 6 = 4120,
  // still inside the buffer. The length field at offset 16 stays 0, so the decoding tests expect
  // their results without a valid length.
  Buffer b(kMCastMaxPacketBytes, 0);
  Put16(&b[0], 0x4A79);
  Put16(&b[14], type);
  memcpy(&b[18], payload.data(), payload.size());
  // The trailer moves with the payload size. After 441 bytes it starts at offset 459, an odd
  // address, which is why its fields are written byte by byte.
  unsigned char* t = &b[18 + payload.size()];
  Put16(t, pa);
  Put16(t + 2, pb);
  t[4] = static_cast<unsigned char>(ia);
  t[5] = static_cast<unsigned char>(ib);
  return b;
}

// Repeatable test bytes. The product alone would repeat every 256 bytes; mixing in i >> 3 changes
// the second run, so data copied from 256 bytes too far along does not compare equal.
Buffer Pattern(size_t n, unsigned seed) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 17) ^ (i >> 3));
  return b;
}

struct Decoded {
  int result;
  std::vector<short> pcm;
  adpcm_state state;
};

Decoded Decode(Buffer b, adpcm_state start) {
  // The output is filled with 0x1234 beforehand, so samples the decoder did not write can be told
  // from decoded silence. The state begins as a copy of start and is updated in place, leaving the
  // caller's value for later comparisons.
  Decoded d{0, std::vector<short>(kMCastMaxPcmBytes / 2, 0x1234), start};
  d.result = DecodeRecivePackage(b.data(), d.state, d.pcm.data());
  return d;
}

// Compares field by field, so padding bytes in the struct, if there are some, cannot affect the
// result.
bool SameState(const adpcm_state& a, const adpcm_state& b) {
  return a.predictorA == b.predictorA && a.stepIndexA == b.stepIndexA &&
         a.predictorB == b.predictorB && a.stepIndexB == b.stepIndexB;
}

TEST(MCastPackage, HeaderForEachCoding) {
  struct Case {
    const char* what;
    char coding;
    int type;
    int length;
  } cases[] = {
      {"coding 0: the library's own senders", 0, 341, 1032},
      {"coding 1: single-predictor packets", 1, 343, 1032},
      {"coding 2: the short single-predictor form", 2, 345, 520},
      {"any other coding is coding 0", 7, 341, 1032},
      {"negative coding too", -1, 341, 1032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _vox_data_packet_t_mcast p;
    // 0xAA occurs in none of the expected header bytes, so a field that was not written shows up,
    // as does a write outside the header.
    memset(&p, 0xAA, sizeof(p));
    // The four bytes of 0x01020304 differ, which exposes a wrong byte order, and -2 shows that a
    // negative value keeps its bit pattern.
    SetMCastPackageHeader(p, c.coding, 0x01020304, -2);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&p);
    EXPECT_EQ(Get16(b + 0), 0x4A79);
    EXPECT_EQ(Get32(b + 6), 0x01020304u);
    EXPECT_EQ(Get32(b + 10), 0xFFFFFFFEu);
    EXPECT_EQ(Get16(b + 14), c.type);
    EXPECT_EQ(Get16(b + 16), c.length);
    // Nothing else is touched: the caller zero-fills.
    for (int i : {2, 3, 4, 5}) EXPECT_EQ(b[i], 0xAA);
    for (size_t i = 18; i < sizeof(p); ++i) ASSERT_EQ(b[i], 0xAA) << i;
  }
}

// Some rows sit next to valid types on purpose: 0x155 is 341 in hexadecimal, while 0x8113 is one
// above the exit type 33042 (0x8112) and must be unknown.
TEST(MCastPackage, TypeTable) {
  struct Case {
    int type;
    MCastPayloadKind kind;
    int payload;
  } cases[] = {
      {341, MCastPayloadKind::kAdpcm0, 1024}, {342, MCastPayloadKind::kAdpcm0, 1024},
      {343, MCastPayloadKind::kAdpcm1, 1024}, {344, MCastPayloadKind::kAdpcm1, 1024},
      {345, MCastPayloadKind::kAdpcm1, 441},  {352, MCastPayloadKind::kAdpcm1, 441},
      {353, MCastPayloadKind::kPcm, 3528},    {354, MCastPayloadKind::kPcm, 4096},
      {355, MCastPayloadKind::kPcm, 1764},    {356, MCastPayloadKind::kPcm, 4096},
      {357, MCastPayloadKind::kPcm, 1764},    {359, MCastPayloadKind::kAdpcm1, 882},
      {360, MCastPayloadKind::kAdpcm1, 882},  {33042, MCastPayloadKind::kExit, 1024},
      {358, MCastPayloadKind::kNone, 0},  // inside the range, but not audio
      {0, MCastPayloadKind::kNone, 0},        {0x155, MCastPayloadKind::kAdpcm0, 1024},
      {0x8113, MCastPayloadKind::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const MCastTypeInfo info = GetMCastTypeInfo(c.type);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.payloadBytes, c.payload);
  }
}

// Each accepted type: the byte count, and the state taken from the trailer
// (ADPCM) or left alone (PCM, exit, unknown).
TEST(MCastPackage, DecodeEveryType) {
  // An ADPCM byte holds two samples of two bytes each, so the result is four times the payload:
  // 441 gives 1764. PCM returns its payload size unchanged, exit returns -2 and an unknown type 0.
  struct Case {
    int type;
    int payload;
    int result;
    bool takesTrailer;
  } cases[] = {
      {341, 1024, 4096, true}, {342, 1024, 4096, true}, {343, 1024, 4096, true},
      {344, 1024, 4096, true}, {345, 441, 1764, true},  {352, 441, 1764, true},
      {359, 882, 3528, true},  {360, 882, 3528, true},  {353, 3528, 3528, false},
      {354, 4096, 4096, false}, {355, 1764, 1764, false}, {356, 4096, 4096, false},
      {357, 1764, 1764, false}, {33042, 1024, -2, false}, {33042, 512, -2, false},
      {358, 1024, 0, false},   {1, 1024, 0, false},
  };
  const adpcm_state start{-300, 7, 300, 9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Decoded d = Decode(Datagram(c.type, Pattern(c.payload, 1), 1000, -2000, 44, 55), start);
    EXPECT_EQ(d.result, c.result);
    // The fields alternate predictor and step index here, while Datagram takes both predictors
    // first. Every value differs from start, so it is clear which of the two states was kept.
    const adpcm_state trailer{1000, 44, -2000, 55};
    EXPECT_TRUE(SameState(d.state, c.takesTrailer ? trailer : start));
    if (c.result <= 0) {
      EXPECT_EQ(d.pcm[0], 0x1234) << "nothing written";
    }
  }
}

// The alias types decode exactly like the types they stand for.
TEST(MCastPackage, AliasTypesDecodeAlike) {
  const int pairs[][2] = {{342, 341}, {344, 343}, {352, 345}, {356, 354}, {357, 355}, {360, 359}};
  const adpcm_state start{123, 20, -321, 30};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p[0]);
    // The payload size comes from the base type, so an alias that expected another size would look
    // for its trailer in the wrong place.
    const int n = GetMCastTypeInfo(p[1]).payloadBytes;
    const Buffer payload = Pattern(static_cast<size_t>(n), static_cast<unsigned>(p[0]));
    const Decoded a = Decode(Datagram(p[0], payload, 5, 6, 7, 8), start);
    const Decoded b = Decode(Datagram(p[1], payload, 5, 6, 7, 8), start);
    // Without this check, two types that were both rejected would count as equal.
    EXPECT_GT(a.result, 0);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.pcm, b.pcm);
    EXPECT_TRUE(SameState(a.state, b.state));
  }
}

TEST(MCastPackage, PcmPayloadIsCopiedByteForByte) {
  const Buffer payload = Pattern(4096, 9);
  const Decoded d = Decode(Datagram(354, payload), adpcm_state{});
  ASSERT_EQ(d.result, 4096);
  EXPECT_EQ(memcmp(d.pcm.data(), payload.data(), 4096), 0);
}

TEST(MCastPackage, ZeroPayloadFromZeroStateIsSilence) {
  for (int type : {341, 343}) {
    SCOPED_TRACE(type);
    // The nonzero trailer must not colour this packet's samples: decoding runs from the zero
    // state, and the trailer replaces the state only for the packet after it.
    const Decoded d = Decode(Datagram(type, Buffer(1024, 0), 17, -17, 3, 4), adpcm_state{});
    ASSERT_EQ(d.result, 4096);
    for (short s : d.pcm) ASSERT_EQ(s, 0);
    EXPECT_TRUE(SameState(d.state, adpcm_state{17, 3, -17, 4}));
  }
}

// The trailer comes from the network; a step index beyond the table must
// not be used to index it.
TEST(MCastPackage, TrailerStepIndexIsClamped) {
  // 88 is the highest step index allowed. 200 lies far beyond it and 89 is the first value that
  // has to be clamped.
  const Decoded d = Decode(Datagram(341, Buffer(1024, 0x77), 0, 0, 200, 89), adpcm_state{});
  EXPECT_EQ(d.state.stepIndexA, 88);
  EXPECT_EQ(d.state.stepIndexB, 88);
  // The next packet decodes from the clamped state like one sent with 88.
  const Decoded next = Decode(Datagram(341, Buffer(1024, 0x77)), d.state);
  const Decoded ref = Decode(Datagram(341, Buffer(1024, 0x77)), adpcm_state{0, 88, 0, 88});
  EXPECT_EQ(next.pcm, ref.pcm);
}

TEST(MCastPackage, SenderToReceiverRoundTrip) {
  std::vector<short> pcm(2048);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<short>(((i * 37) % 2001) * 16 - 16000);
  adpcm_state sender{};
  _vox_data_packet_t_mcast p;
  memset(&p, 0, sizeof(p));
  SetMCastPackageHeader(p, 0, 77, 1);
  adpcm_coder(pcm.data(), reinterpret_cast<char*>(p.data), 1024, &sender, 0);
  // The coder advances sender while it encodes, so the end state can be stored only after that
  // call; stored earlier, it would be the start state.
  SetMCastPackageEndState(p, sender);
  Buffer b(kMCastMaxPacketBytes, 0);
  memcpy(b.data(), &p, sizeof(p));
  const Decoded d = Decode(b, adpcm_state{});
  EXPECT_EQ(d.result, 4096);
  // Only the state is compared. ADPCM is lossy, so the decoded samples need not equal the input.
  EXPECT_TRUE(SameState(d.state, sender));
}

// Golden streams sent as packets: the receiver output of the reference.
TEST(MCastPackage, GoldenPacketStreams) {
  golden::File g("adpcm.gold");
  for (const char* name : {"speech", "random", "square"}) {
    for (int variant = 0; variant < 2; ++variant) {
      const std::string tag = std::string(name) + ".v" + std::to_string(variant);
      SCOPED_TRACE(tag);
      const std::vector<int16_t> pcm = g.I16(std::string(name) + ".pcm");
      const std::vector<int16_t> want = g.I16(tag + ".received");
      // Both states live across all packets of one stream and start fresh for each variant.
      // Resetting them per packet would change the decoded samples.
      adpcm_state sender{};
      adpcm_state receiver{};
      std::vector<int16_t> got;
      // The recording must hold whole blocks of 2048 samples. With 5000, the third block would
      // start at 4096 and the coder would read up to 6144, past the end.
      for (size_t f = 0; f * 2048 < pcm.size(); ++f) {
        _vox_data_packet_t_mcast p;
        memset(&p, 0, sizeof(p));
        // The same variant picks the packet's coding and the coder's mode below; if they differed,
        // the receiver would decode with the wrong method.
        SetMCastPackageHeader(p, static_cast<char>(variant), 9001, 1);
        adpcm_coder(const_cast<short*>(pcm.data() + f * 2048), reinterpret_cast<char*>(p.data),
                    1024, &sender, variant);
        SetMCastPackageEndState(p, sender);
        Buffer b(kMCastMaxPacketBytes, 0);
        memcpy(b.data(), &p, sizeof(p));
        std::vector<short> out(2048);
        ASSERT_EQ(DecodeRecivePackage(b.data(), receiver, out.data()), 4096);
        got.insert(got.end(), out.begin(), out.end());
      }
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
