/*
 * Checks A-law and mu-law conversion against recorded tables that cover each possible input, then
 * compares the block functions with the per-sample ones. Hand-written rows repeat a few edge
 * values, so that a failure there says which one broke. The last test chains decoder and encoder,
 * which catches a pair that disagrees even when each looks plausible alone.
 */
#include "audio/g711.h"

#include <gtest/gtest.h>

#include <vector>

#include "golden/golden_file.h"

namespace {

// All 65 536 inputs and all 256 codes against the reference.
TEST(G711, GoldenTables) {
  golden::File g("g711.gold");
  const std::vector<uint8_t> alaw = g.U8("linear2alaw");
  const std::vector<uint8_t> ulaw = g.U8("linear2ulaw");
  // Mismatches are counted instead of asserted one by one, so a broken encoder gives one failure
  // per law rather than up to 65536.
  int badA = 0, badU = 0;
  for (int x = -32768; x <= 32767; ++x) {
    // The recorded tables start at the most negative sample: -32768 reads entry 0, 0 reads entry
    // 32768 and 32767 reads entry 65535.
    badA += linear2alaw(static_cast<short>(x)) != alaw[x + 32768];
    badU += linear2ulaw(static_cast<short>(x)) != ulaw[x + 32768];
  }
  EXPECT_EQ(badA, 0);
  EXPECT_EQ(badU, 0);
  const std::vector<int16_t> a2l = g.I16("alaw2linear");
  const std::vector<int16_t> u2l = g.I16("ulaw2linear");
  const std::vector<uint8_t> a2u = g.U8("alaw2ulaw");
  const std::vector<uint8_t> u2a = g.U8("ulaw2alaw");
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    const unsigned char code = static_cast<unsigned char>(c);
    EXPECT_EQ(alaw2linear(code), a2l[c]) << c;
    EXPECT_EQ(ulaw2linear(code), u2l[c]) << c;
    EXPECT_EQ(alaw2ulaw(code), a2u[c]) << c;
    EXPECT_EQ(ulaw2alaw(code), u2a[c]) << c;
  }
}

// The buffer forms give exactly what the per-sample functions give.
TEST(G711, BlocksEqualSamples) {
  std::vector<short> pcm(65536);
  for (int i = 0; i < 65536; ++i) pcm[static_cast<size_t>(i)] = static_cast<short>(i - 32768);
  std::vector<unsigned char> a(65536), u(65536);
  linear2alaw_block(pcm.data(), a.data(), 65536);
  linear2ulaw_block(pcm.data(), u.data(), 65536);
  for (size_t i = 0; i < pcm.size(); ++i) {
    ASSERT_EQ(a[i], linear2alaw(pcm[i])) << pcm[i];
    ASSERT_EQ(u[i], linear2ulaw(pcm[i])) << pcm[i];
  }
  std::vector<unsigned char> codes(256);
  for (int c = 0; c < 256; ++c) codes[static_cast<size_t>(c)] = static_cast<unsigned char>(c);
  std::vector<short> la(256), lu(256);
  alaw2linear_block(codes.data(), la.data(), 256);
  ulaw2linear_block(codes.data(), lu.data(), 256);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(la[static_cast<size_t>(c)], alaw2linear(static_cast<unsigned char>(c)));
    EXPECT_EQ(lu[static_cast<size_t>(c)], ulaw2linear(static_cast<unsigned char>(c)));
  }
}

// At full scale the positive and negative codes differ only in the top bit: 0xAA and 0x2A for
// A-law, 0x80 and 0x00 for mu-law.
TEST(G711, EncoderRows) {
  struct Case {
    const char* what;
    short x;
    unsigned char alaw, ulaw;
  } cases[] = {
      {"zero", 0, 0xD5, 0xFF},
      {"-1 is the smallest negative step", -1, 0x55, 0x7E},
      {"+1 rounds to zero in both laws", 1, 0xD5, 0xFF},
      {"positive full scale", 32767, 0xAA, 0x80},
      {"negative full scale", -32768, 0x2A, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(linear2alaw(c.x), c.alaw);
    EXPECT_EQ(linear2ulaw(c.x), c.ulaw);
  }
}

// Read with the encoder rows, these show the loss at full scale: 32767 encodes to A-law 0xAA,
// which decodes to 32256, 511 lower.
TEST(G711, DecoderRows) {
  struct Case {
    const char* what;
    bool alaw;
    unsigned char code;
    short value;
  } cases[] = {
      {"A-law has no zero: 0xD5 is +8", true, 0xD5, 8},
      {"and 0x55 is -8", true, 0x55, -8},
      {"A-law positive maximum", true, 0xAA, 32256},
      {"A-law negative maximum", true, 0x2A, -32256},
      {"mu-law 0xFF is zero", false, 0xFF, 0},
      {"so is its negative twin 0x7F", false, 0x7F, 0},
      {"mu-law smallest positive step", false, 0xFE, 8},
      {"mu-law positive maximum", false, 0x80, 32124},
      {"mu-law negative maximum", false, 0x00, -32124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.alaw ? alaw2linear(c.code) : ulaw2linear(c.code), c.value);
  }
}

// Expanding and compressing again gives the same code for every code
// except the negative zero of mu-law, which compresses to positive zero.
TEST(G711, CodesSurviveARoundTrip) {
  for (int c = 0; c < 256; ++c) {
    const unsigned char code = static_cast<unsigned char>(c);
    EXPECT_EQ(linear2alaw(alaw2linear(code)), code) << c;
    if (c != 0x7F) {
      EXPECT_EQ(linear2ulaw(ulaw2linear(code)), code) << c;
    }
  }
  // 0x7F decodes to 0 and 0 encodes to 0xFF. Pinning this keeps the skip above from hiding any
  // other result.
  EXPECT_EQ(linear2ulaw(ulaw2linear(0x7F)), 0xFF);
}

}  // namespace
