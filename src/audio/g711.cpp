/*
 * Converts between 16-bit linear PCM and the two 8-bit G.711 laws, and from one law directly to
 * the other. The segment arithmetic runs at compile time to fill one encode and one decode table
 * per law, so converting a sample is a single table load. Law-to-law conversion uses two magnitude
 * tables instead and handles the sign separately. All tables are constant, so calls share no
 * mutable state.
 */
#include "audio/g711.h"

#include <stdint.h>

#include <array>

namespace {

constexpr int kAlawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kUlawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// G.711 transcoding tables; entry 80 of the µ-law to A-law table and entry
// 79 of the other carry the published corrections.
constexpr uint8_t kUlawToAlaw[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,
    9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,
    25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,
    46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,
    64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
    80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,
    97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,
    113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

constexpr uint8_t kAlawToUlaw[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
    36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// Returns the first segment whose inclusive upper end holds value, or 8 when value lies above the
// last end.
constexpr int Segment(int value, const int (&ends)[8]) {
  for (int i = 0; i < 8; ++i)
    if (value <= ends[i]) return i;
  return 8;
}

constexpr unsigned char AlawFromTop13(int value) {
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    // Maps -1 to 0 and -4096 to 4095, so every 13-bit input stays within the last segment end.
    value = -value - 1;
  }
  const int seg = Segment(value, kAlawSegEnd);
  if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
  // Segments 0 and 1 share one step size, hence the common shift by 1. Sample 1000 arrives as 125:
  // segment 2, 125 >> 2 = 31, low nibble 15, code 0x2F, and 0xFA after the mask.
  const int code = (seg << 4) | ((seg < 2 ? value >> 1 : value >> seg) & 0x0F);
  return static_cast<unsigned char>(code ^ mask);
}

constexpr unsigned char UlawFromTop14(int value) {
  int mask = 0xFF;
  if (value < 0) {
    mask = 0x7F;
    value = -value;
  }
  if (value > 8159) value = 8159;
  // The bias makes segments start at powers of two. Sample 1000 arrives as 250 and becomes 283:
  // segment 3, 283 >> 4 = 17, low nibble 1, code 0x31, and 0xCE after the mask. A clipped 8159
  // becomes 8192, just past the last end, and so reaches segment 8.
  value += 33;
  const int seg = Segment(value, kUlawSegEnd);
  if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
  return static_cast<unsigned char>(((seg << 4) | ((value >> (seg + 1)) & 0x0F)) ^ mask);
}

constexpr short AlawExpand(int code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  // Adding 8 lands mid-step. 0xFA holds nibble 15 and segment 2: (240 + 264) << 1 = 1008.
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  return static_cast<short>((a & 0x80) ? t : -t);
}

constexpr short UlawExpand(int code) {
  const int u = ~code & 0xFF;
  // 0x84 is the encoder's bias of 33 at 16-bit scale, removed again after the shift. 0xCE inverts
  // to 0x31: (8 + 132) << 3 = 1120, less 132 is 988.
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return static_cast<short>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The encoders depend only on the top 13 (A-law) or 14 (µ-law) bits of a
// sample, so each law is one table indexed by those bits, built from the
// algorithm itself at compile time.
constexpr std::array<uint8_t, 8192> MakeAlawEncode() {
  std::array<uint8_t, 8192> t{};
  // The upper half of the indices stands for negative values: 8191 is -1.
  for (int i = 0; i < 8192; ++i) t[i] = AlawFromTop13(i < 4096 ? i : i - 8192);
  return t;
}
constexpr std::array<uint8_t, 16384> MakeUlawEncode() {
  std::array<uint8_t, 16384> t{};
  for (int i = 0; i < 16384; ++i) t[i] = UlawFromTop14(i < 8192 ? i : i - 16384);
  return t;
}
template <short (*F)(int)>
constexpr std::array<int16_t, 256> MakeExpand() {
  std::array<int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = F(i);
  return t;
}

constexpr std::array<uint8_t, 8192> kAlawEncode = MakeAlawEncode();
constexpr std::array<uint8_t, 16384> kUlawEncode = MakeUlawEncode();
constexpr std::array<int16_t, 256> kAlawDecode = MakeExpand<AlawExpand>();
constexpr std::array<int16_t, 256> kUlawDecode = MakeExpand<UlawExpand>();

}  // namespace

// Without the unsigned cast a negative sample would give a negative index.
unsigned char linear2alaw(short pcm) { return kAlawEncode[static_cast<uint16_t>(pcm) >> 3]; }

short alaw2linear(unsigned char code) { return kAlawDecode[code]; }

unsigned char linear2ulaw(short pcm) { return kUlawEncode[static_cast<uint16_t>(pcm) >> 2]; }

short ulaw2linear(unsigned char code) { return kUlawDecode[code]; }

unsigned char alaw2ulaw(unsigned char code) {
  // The XOR leaves an index of 0 to 127: 0xFA gives 47, whose entry 49 becomes 0xCE.
  return static_cast<unsigned char>((code & 0x80) ? (0xFF ^ kAlawToUlaw[code ^ 0xD5])
                                                  : (0x7F ^ kAlawToUlaw[code ^ 0x55]));
}

unsigned char ulaw2alaw(unsigned char code) {
  // Entries here count from 1, hence the subtraction: 0xCE gives index 49, entry 48, then 47 ^
  // 0xD5 = 0xFA.
  return static_cast<unsigned char>((code & 0x80) ? (0xD5 ^ (kUlawToAlaw[0xFF ^ code] - 1))
                                                  : (0x55 ^ (kUlawToAlaw[0x7F ^ code] - 1)));
}

// A count of zero or less writes nothing.
void linear2alaw_block(const short* pcm, unsigned char* code, int count) {
  for (int i = 0; i < count; ++i) code[i] = kAlawEncode[static_cast<uint16_t>(pcm[i]) >> 3];
}

void linear2ulaw_block(const short* pcm, unsigned char* code, int count) {
  for (int i = 0; i < count; ++i) code[i] = kUlawEncode[static_cast<uint16_t>(pcm[i]) >> 2];
}

void alaw2linear_block(const unsigned char* code, short* pcm, int count) {
  for (int i = 0; i < count; ++i) pcm[i] = kAlawDecode[code[i]];
}

void ulaw2linear_block(const unsigned char* code, short* pcm, int count) {
  for (int i = 0; i < count; ++i) pcm[i] = kUlawDecode[code[i]];
}
