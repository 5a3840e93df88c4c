#include "kit/zr_string.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(ConvertIP, ToNumberAndBack) {
  struct {
    const char* text;
    unsigned int number;
  } cases[] = {
      {"192.168.1.10", 0xC0A8010Au},  // first octet in the top byte
      {"1.2.3", 0u},                  // only two dots
      {"abc", 0u},                    // no dot at all
      {"10.0.0.5", 0x0A000005u},
      {"1.2.300.4", 0x01032C04u},     // a part above 255 spills into its neighbour
      {"x.2.3.4", 0x00020304u},       // non-numeric part reads as 0
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertIPToDWORD(c.text), c.number) << c.text;
  EXPECT_EQ(ConvertIPToString(0xC0A8010Au), "192.168.1.10");
  EXPECT_EQ(ConvertIPToString(0u), "0.0.0.0");
}

TEST(IsIPValid, FourDecimalOctetsAndAUsableFirst) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.3.4", true},
      {"10.0.0.5", true},
      {"223.1.1.1", true},
      {"240.1.1.1", true},
      {"255.255.255.255", true},
      {"10.213.0.255", true},
      {"0.1.2.3", false},        // first octet 0
      {"127.0.0.1", false},
      {"239.1.1.1", false},
      {"224.0.0.1", false},
      {"300.1.1.1", false},
      {"10.213.0.256", false},   // inet_addr's error value would make it broadcast
      {"10.213.0.2.5", false},   // five octets
      {"10.213.0", false},       // three octets
      {"10.213..2", false},      // an empty octet
      {"10.213.0.", false},
      {".10.213.0.2", false},
      {"10.213.0.1234", false},
      {"10.213.0.x", false},
      {"10.213.0.+2", false},
      {"10.213.0.-2", false},
      {"010.213.0.2", false},    // inet_addr reads a leading zero as octal
      {"10.213.00.2", false},
      {" 10.213.0.2", false},    // no stripping here
      {"10.213.0.2 ", false},
      {"1.2.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPValid(c.text), c.valid) << c.text;
}

TEST(IsMulticastIPValid, InvertedSenseAndTrimming) {
  struct {
    const char* text;
    int result;
  } cases[] = {
      {"224.0.0.1", 0},
      {"  224.0.0.1 ", 0},   // spaces around are stripped
      {"239.255.0.1", 0},
      {"224.0.0.0", 0},
      {"224.1.1", -1},       // three octets
      {"192.168.1.1", -1},
      {"240.0.0.1", -1},
      {"\t224.0.0.1", -1},   // a tab is not stripped
      {"230.300.1.1", -1},   // every octet counts
      {"225.0.0.256", -1},
      {"225.0.0.1.2", -1},
      {"225.0.0.01", -1},
      {"225.0. 0.1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMulticastIPValid(c.text), c.result) << c.text;
}

TEST(HSTR2DWORD, ParsesLikeScanfHex) {
  struct {
    const char* text;
    unsigned int value;
  } cases[] = {
      {"0021", 33}, {"FF", 255}, {"00G1", 0}, {"", 0}, {"0x1A", 26}, {" 1f", 31},
      {"G1", 0},    // not a hex digit at all
      {"21FF;", 0x21FF},
  };
  for (const auto& c : cases) EXPECT_EQ(HSTR2DWORD(c.text), c.value) << c.text;
  EXPECT_EQ(NUM2STR(-42), "-42");
}

TEST(Xstrcpy, CopiesAtMostNAndZeroesNPlusOne) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  Xstrcpy(buf, "abcdef", 3);
  EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
  EXPECT_EQ(buf[4], 'x');  // exactly n + 1 bytes written
  Xstrcpy(nullptr, "abc", 3);
  memset(buf, 'x', sizeof(buf));
  Xstrcpy(buf, "abc", 0);
  EXPECT_EQ(buf[0], 'x');
  Xstrcpy(buf, "ab", 6);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(buf[6], '\0');
}

TEST(zrstring, SplitAtSeparator) {
  struct {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"a;b", {"a", "b"}},
      {"a;b;", {"a", "b"}},       // a final separator adds no empty part
      {"a;;b", {"a", "", "b"}},   // an inner empty part stays
      {"", {}},
      {";", {""}},
      {"abc", {"abc"}},
  };
  zrstring z;
  for (const auto& c : cases) {
    std::vector<std::string> parts = {"stale"};
    z.SplitStringToVector(c.text, ";", parts);
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

TEST(zrstring, TrimAndLower) {
  zrstring z;
  EXPECT_EQ(z.trimString("  a b  "), "a b");
  EXPECT_EQ(z.trimString("\tx "), "\tx");
  EXPECT_EQ(z.trimString("   "), "");
  EXPECT_EQ(z.lowerString("AbC-Z\xC4"), "abc-z\xC4");
  char text[] = "MiXeD 1";
  EXPECT_STREQ(z.strlwr(text), "mixed 1");
  EXPECT_EQ(z.strlwr(nullptr), nullptr);
}

}  // namespace
