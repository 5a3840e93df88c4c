// orvaaudio against files it writes with libsndfile in a temporary folder,
// libespeak-ng and an ALSA file/null capture device.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio.h"

using namespace orvaaudio;

namespace {

// The folder is made once, on first use, and shared by the tests of this process, so their file
// names must differ. mkdtemp writes the final name into tmpl, which is why it is an array and not
// a literal.
std::string TempDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/orvaaudio-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) abort();
    return std::string(d);
  }();
  return dir;
}

struct RemoveTempDir : ::testing::Environment {
  void TearDown() override { std::filesystem::remove_all(TempDir()); }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object and calls its TearDown after the last test.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

// A sine on every channel (channel c at amplitude * (c + 1) / channels).
std::vector<float> Sine(double hz, int rate, int channels, double seconds, double amplitude) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(
          amplitude * (c + 1) / channels *
          std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return out;
}

// The path comes back even when the file cannot be created; the failed expectation is recorded and
// the caller's own checks then fail on the missing file.
std::string WriteFile(const std::string& name, int format, int rate, int channels,
                      const std::vector<float>& interleaved) {
  const std::string path = TempDir() + "/" + name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
  if (!f) return path;
  // sf_writef_float counts frames, hence the division by the channel count.
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
  return path;
}

// Reads until 0 or a negative result and keeps what came before an error. *error is overwritten in
// both cases, so text from an earlier call does not linger.
std::vector<int16_t> ReadAll(Source& s, std::string* error = nullptr) {
  std::vector<int16_t> out;
  std::vector<int16_t> block(882);
  long n;
  while ((n = s.Read(block.data(), block.size())) > 0) out.insert(out.end(), block.begin(), block.begin() + n);
  if (error) *error = n < 0 ? s.error() : "";
  return out;
}

// Amplitude (of full scale) of the `hz` component over the middle of a
// 44.1 kHz signal, through a Blackman-Harris window.
double Amplitude(const std::vector<int16_t>& x, double hz, size_t skip = 4410) {
  // Both ends are left out because a filter rings where a tone starts or stops: of 44100 samples
  // the middle 35280 count. A signal of at most three times `skip` is used whole.
  const size_t n = x.size() > 3 * skip ? x.size() - 2 * skip : x.size();
  const size_t from = x.size() > 3 * skip ? skip : 0;
  std::complex<double> sum = 0;
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.35875 - 0.48829 * cos(t) + 0.14128 * cos(2 * t) - 0.01168 * cos(3 * t);
    wsum += w;
    sum += w * (x[from + i] / 32768.0) *
           std::polar(1.0, -2 * M_PI * hz * static_cast<double>(from + i) / kStreamRate);
  }
  // A real sine splits its energy between hz and -hz, so the factor 2 restores its amplitude;
  // dividing by the window's sum undoes the window's own gain.
  return 2 * std::abs(sum) / wsum;
}

// The floor keeps log10 away from zero; a component that is absent reads as -240 dB.
double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

}  // namespace

// Every format and shape arrives as a 44.1 kHz mono tone of the right level
// and length.
TEST(FileSource, FormatsAndShapesBecomeTheStreamFormat) {
  struct Row {
    const char* name;
    int format;
    int rate, channels;
    double minLevelDb;  // the tone's level as read (-6 dB written), lossy codecs lose a little
    size_t slack;       // samples of length a codec may add or drop
    double clean;       // dB from the tone to a harmonic or image
  } rows[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1, -6.3, 0, 40},
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 2, -6.1, 0, 70},
      {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, -6.1, 0, 70},
      {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 96000, 1, -6.1, 0, 70},
      {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, 2, -6.1, 0, 70},
      {"f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 44100, 1, -6.1, 0, 70},
      {"s16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 1, -6.1, 0, 70},
      {"s24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 2, -6.1, 0, 70},
      {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, -7.0, 2048, 40},
      {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, -7.0, 2048, 40},
      {"mp3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000, 2, -7.0, 2400, 40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Stereo rows carry the tone at -12 dB left and -6 dB right: the mean is -8.5 dB.
    const double written = r.channels == 2 ? 0.375 : 0.5;
    const std::string path = WriteFile(r.name, r.format, r.rate, r.channels,
                                       Sine(1000, r.rate, r.channels, 1.0, 0.5));
    std::string error;
    auto s = OpenFile(path, &error);
    ASSERT_NE(s, nullptr) << error;
    // The tolerance leaves room for codecs whose padding counts towards the length.
    EXPECT_NEAR(s->Seconds(), 1.0, 0.06);
    const std::vector<int16_t> pcm = ReadAll(*s, &error);
    EXPECT_EQ(error, "");
    const double expected = 44100;
    // One sample beyond the slack is allowed for rounding in the rate conversion.
    EXPECT_LE(std::fabs(static_cast<double>(pcm.size()) - expected), r.slack + 1.0) << pcm.size();
    const double level = Db(Amplitude(pcm, 1000));
    // minLevelDb is given for a mono tone at 0.5, so stereo rows shift it by 20 * log10(0.375 /
    // 0.5) = -2.5 dB: s16.wav must read above -8.6 dB.
    EXPECT_GT(level, r.minLevelDb + Db(written / 0.5));
    // The upper limit catches a downmix that sums: 0.25 + 0.5 would read 6 dB too high. Of the
    // frequencies probed next, 7 kHz is where the 8 kHz row would put its image of the tone (8 -
    // 1).
    EXPECT_LT(level, Db(written) + 0.2);
    // Nothing else of note: the 2nd and 3rd harmonic and a rate's image.
    for (double hz : {2000.0, 3000.0, 7000.0})
      EXPECT_LT(Db(Amplitude(pcm, hz)), level - r.clean) << hz << " Hz";
  }
}

// The converter filters: a tone above the stream's band disappears, and a
// low rate's images stay 80 dB under its tone (linear interpolation leaves
// them 10 dB under).
TEST(FileSource, RateConversionLeavesNoAliasOrImage) {
  {
    const std::string path =
        WriteFile("alias96k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 1, Sine(30000, 96000, 1, 1, 0.5));
    std::string error;
    auto s = OpenFile(path, &error);
    ASSERT_NE(s, nullptr) << error;
    const auto pcm = ReadAll(*s);
    // 96 - 30 = 66 kHz folds to 44.1 - 30 = 14.1 kHz in a naive converter.
    EXPECT_LT(Db(Amplitude(pcm, 14100)), Db(0.5) - 80);
    // Without this guard a short result would make the subtraction below wrap around to a huge
    // count.
    ASSERT_GT(pcm.size(), 8820u);
    // The single-frequency probe above would miss a residue elsewhere, so the peak of the whole
    // middle part must be low as well.
    EXPECT_LE(PeakDb(pcm.data() + 4410, pcm.size() - 8820), Db(0.5) - 80);
  }
  {
    const std::string path =
        WriteFile("image8k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, Sine(3000, 8000, 1, 1, 0.5));
    std::string error;
    auto s = OpenFile(path, &error);
    ASSERT_NE(s, nullptr) << error;
    const auto pcm = ReadAll(*s);
    const double tone = Db(Amplitude(pcm, 3000));
    EXPECT_GT(tone, Db(0.5) - 0.2);
    // Sampling 3 kHz at 8 kHz repeats it around each multiple of the rate: 8 - 3 = 5, 8 + 3 = 11
    // and 16 - 3 = 13 kHz.
    for (double image : {5000.0, 11000.0, 13000.0})
      EXPECT_LT(Db(Amplitude(pcm, image)), tone - 80) << image << " Hz";
  }
}

// Down to 22.05 kHz for the library's half-rate format: the band below
// 11 kHz passes, what lies above it is filtered out instead of folding.
TEST(Resampler, HalvesTheRateWithoutFolding) {
  // 1 kHz fits under the new limit of 11.025 kHz and must survive. 15 kHz does not, and would fold
  // to 22.05 - 15 = 7.05 kHz if it were not filtered.
  for (double hz : {1000.0, 15000.0}) {
    std::vector<int16_t> in(44100);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100));
    Resampler down(44100, 22050);
    ASSERT_TRUE(down.ok());
    std::vector<int16_t> out;
    // 44100 is exactly 50 blocks of 882, so the last block ends at the end of the input.
    for (size_t at = 0; at < in.size(); at += 882) ASSERT_TRUE(down.Process(&in[at], 882, &out));
    // The filter delays its output; without Flush the tail would be absent and the length check
    // would fail.
    ASSERT_TRUE(down.Flush(&out));
    EXPECT_NEAR(static_cast<double>(out.size()), 22050, 2);
    ASSERT_GT(out.size(), 4410u);
    // Read as if at 44.1 kHz, the 22.05 kHz samples put `hz` at 2 * hz.
    if (hz == 1000.0) EXPECT_GT(Db(Amplitude(out, 2 * hz, 1102)), -6.3);
    else EXPECT_LT(PeakDb(out.data() + 1102, out.size() - 2204), -80);
  }
}

TEST(FileSource, StereoIsTheMeanOfItsChannels) {
  std::vector<float> opposite = Sine(440, 44100, 2, 0.5, 0.5);
  // Each right sample becomes the negative of the left one before it, so the mean of every frame
  // is zero.
  for (size_t i = 1; i < opposite.size(); i += 2) opposite[i] = -opposite[i - 1];
  auto s = OpenFile(WriteFile("opposite.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, opposite),
                    nullptr);
  ASSERT_NE(s, nullptr);
  const auto pcm = ReadAll(*s);
  EXPECT_EQ(pcm.size(), 22050u);
  // A peak of 2 reads as -84.3 dB and passes, while 3 reads as -80.8 dB and fails.
  EXPECT_LE(PeakDb(pcm.data(), pcm.size()), -84);  // a rounding step at most
}

TEST(FileSource, BadFilesFailWithTheirNameAndReason) {
  const std::string dir = TempDir();
  // The stream is a temporary, so the file is flushed and closed before its path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  const std::string wav =
      WriteFile("whole.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, Sine(500, 44100, 1, 1, 0.5));
  const std::string flac =
      WriteFile("whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, Sine(500, 44100, 1, 1, 0.5));
  const std::string aiff =
      WriteFile("whole.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, Sine(500, 44100, 1, 1, 0.5));
  // Keeps the first `bytes` bytes of a whole file: the header still declares the full length while
  // the audio stops early.
  auto head = [&](const std::string& path, size_t bytes, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return write(name, all.substr(0, bytes));
  };
  std::string flacBytes;
  {
    std::ifstream in(flac, std::ios::binary);
    flacBytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string corrupt = flacBytes;
  // Overwrites up to 2000 bytes from a third of the way in, which leaves the start of the file and
  // its total size as they were.
  for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 2000 && i < corrupt.size(); ++i)
    corrupt[i] = static_cast<char>(i * 7);
  struct Row {
    std::string path;
    const char* reason;
  } rows[] = {
      {dir + "/missing.wav", "No such file or directory"},
      {dir, "is a directory"},
      {write("text.wav", "this is not audio at all, only some text"), "not an audio file"},
      {write("empty.mp3", ""), ""},
      {head(wav, 20000, "cut.wav"), "truncated"},
      {head(aiff, 20000, "cut.aiff"), "truncated"},
      {head(flac, flacBytes.size() / 2, "cut.flac"), "truncated"},
      {write("corrupt.flac", corrupt), "corrupt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    std::string error;
    ErrorKind kind = ErrorKind::kNone;
    auto s = OpenFile(r.path, &error, &kind);
    // A bad file may be refused by OpenFile or fail later while it is decoded. Both ways must end
    // in the same kind and form of message, so the checks below serve both.
    if (s) {
      ReadAll(*s, &error);
      kind = s->errorKind();
    }
    ASSERT_NE(error, "") << "accepted";
    EXPECT_EQ(kind, ErrorKind::kFile);
    // rfind with position 0 can match at the start alone, which makes this a test for the prefix.
    EXPECT_EQ(error.rfind(r.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(Sequence, PlaysElementsInOrderWithGapsBetween) {
  Sequence seq(0.25);
  seq.Add(Tone(1000, 0.5, 0.5));
  seq.Add(Silence(0.1));
  seq.Add(Tone(2000, 0.3, 0.5));
  EXPECT_EQ(seq.size(), 3u);
  EXPECT_NEAR(seq.Seconds(), 0.5 + 0.25 + 0.1 + 0.25 + 0.3, 1e-9);
  const auto pcm = ReadAll(seq);
  // Adding 0.5 rounds to the nearest whole number; 1.4 has no exact binary form, and plain
  // truncation could lose a sample.
  ASSERT_EQ(pcm.size(), static_cast<size_t>(1.4 * 44100 + 0.5));
  auto slice = [&](double from, double to) {
    return std::vector<int16_t>(pcm.begin() + static_cast<long>(from * 44100),
                                pcm.begin() + static_cast<long>(to * 44100));
  };
  // The middle slice holds the first gap, the silent element and the second gap: 0.25 + 0.1 + 0.25
  // = 0.6 s.
  const auto first = slice(0, 0.5), gap = slice(0.5, 1.1), last = slice(1.1, 1.4);
  EXPECT_GT(Db(Amplitude(first, 1000, 0)), -6.5);
  // -96 means that every sample is zero, as a single step of 1 would already read -90.3 dB.
  EXPECT_EQ(PeakDb(gap.data(), gap.size()), -96);
  EXPECT_GT(Db(Amplitude(last, 2000, 0)), -6.5);
  // The first tone must not leak into the last element's time.
  EXPECT_LT(Db(Amplitude(last, 1000, 0)), -60);
}

TEST(Sequence, AnElementsErrorEndsTheSequence) {
  const std::string cut = TempDir() + "/seqcut.flac";
  {
    const std::string whole = WriteFile("seqwhole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100,
                                        1, Sine(500, 44100, 1, 2, 0.5));
    std::ifstream in(whole, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << all.substr(0, all.size() / 2);
  }
  std::string error;
  auto file = OpenFile(cut, &error);
  // Half a FLAC file still has its header, so it must open here; the failure is meant to come in
  // the middle of the sequence.
  ASSERT_NE(file, nullptr) << error;
  Sequence seq(0.1);
  seq.Add(Tone(1000, 0.2, 0.5));
  seq.Add(std::move(file));
  seq.Add(Tone(1000, 0.2, 0.5));
  const auto pcm = ReadAll(seq, &error);
  EXPECT_NE(error.find(cut), std::string::npos) << error;
  EXPECT_EQ(seq.errorKind(), ErrorKind::kFile);
  // Half of the 2 s file plus the first tone and gap come to about 1.3 s. Playing on to the end
  // would take 2.6 s if the file were whole.
  EXPECT_LT(pcm.size(), static_cast<size_t>(1.5 * 44100));
}

TEST(Speech, RendersTextAndRefusesBadVoices) {
  std::vector<int16_t> raw;
  int rate = 0;
  std::string error;
  ASSERT_TRUE(RenderSpeech("Platform two", Voice(), &raw, &rate, &error)) << error;
  EXPECT_EQ(rate, 22050);
  auto s = Speak("Platform two", Voice(), &error);
  ASSERT_NE(s, nullptr) << error;
  // Speak renders the same text again and converts it from 22050 to 44100 Hz, which is what allows
  // the comparison with `raw`.
  const auto pcm = ReadAll(*s);
  // The same speech, converted: twice the samples, the same loudness.
  EXPECT_NEAR(static_cast<double>(pcm.size()), 2.0 * raw.size(), 0.01 * raw.size());
  EXPECT_NEAR(PeakDb(pcm.data(), pcm.size()), PeakDb(raw.data(), raw.size()), 1.5);
  EXPECT_GT(raw.size(), 22050u / 2);
  // A faster rate says it in less time.
  std::vector<int16_t> fast;
  ASSERT_TRUE(RenderSpeech("Platform two", Voice{"en", 350}, &fast, &rate, &error)) << error;
  // Even at twice the speed, pauses may not shrink in proportion, so the limit is three quarters
  // and not half.
  EXPECT_LT(fast.size(), raw.size() * 3 / 4);

  // One row for each refusal: a voice unknown to espeak-ng, a rate below the minimum of 80, and
  // text of nothing but white space.
  struct Row {
    Voice voice;
    const char* text;
    const char* reason;
  } rows[] = {
      {{"no-such-voice", 175}, "hello", "voice 'no-such-voice'"},
      {{"en", 20}, "hello", "bad speech rate"},
      {{"en", 175}, "  \n", "empty text"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Speak(r.text, r.voice, &error), nullptr) << r.reason;
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

TEST(WavWriter, WritesWhatItIsGivenAndReportsAnUnwritablePath) {
  const std::string path = TempDir() + "/written.wav";
  std::vector<int16_t> samples(1000);
  // The values run from -15000 to 999 * 31 - 15000 = 15969, within int16_t and different from each
  // other, so a lost or moved sample shows.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 31 - 15000);
  {
    WavWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, 22050, 2, &error)) << error;
    // Two writes check that the second continues where the first ended. The counts are samples, so
    // this one is 300 stereo frames.
    EXPECT_TRUE(w.Write(samples.data(), 600));
    EXPECT_TRUE(w.Write(samples.data() + 600, 400));
    EXPECT_EQ(w.samples(), 1000u);
    EXPECT_TRUE(w.Close());
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 22050);
  EXPECT_EQ(info.channels, 2);
  // 1000 samples over two channels.
  EXPECT_EQ(info.frames, 500);
  std::vector<int16_t> back(1000);
  EXPECT_EQ(sf_read_short(f, back.data(), 1000), 1000);
  sf_close(f);
  EXPECT_EQ(back, samples);

  WavWriter bad;
  std::string error;
  // Open does not create folders, so a path below a missing one must fail and be named in the
  // message.
  EXPECT_FALSE(bad.Open(TempDir() + "/no/such/dir/x.wav", 44100, 1, &error));
  EXPECT_NE(error.find("no/such/dir/x.wav: "), std::string::npos) << error;
}

// A `file` pcm over a `null` slave reads its `infile` through the real
// capture API, as a microphone would deliver it.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    signal_.resize(44100);
    for (size_t i = 0; i < signal_.size(); ++i)
      signal_[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 700 * i / 44100.0));
    std::ofstream(dir_ + "/mic.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(signal_.data()),
               static_cast<std::streamsize>(signal_.size() * 2));
    const std::string conf = dir_ + "/asound.conf";
    std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\n"
                        << "pcm.testmic {\n type file\n slave.pcm null\n file \"/dev/null\"\n"
                        << " infile \"" << dir_ << "/mic.raw\"\n format \"raw\"\n}\n";
    const char* old = getenv("ALSA_CONFIG_PATH");
    // Copied into a string because the pointer from getenv may not outlive the setenv below.
    // hadOld_ tells a variable that was unset from one that was set but empty.
    saved_ = old ? old : "";
    hadOld_ = old != nullptr;
    // Must be set before a test opens its device, since ALSA finds its configuration through this
    // variable.
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }
  void TearDown() override {
    // Puts the environment back so that later tests in this process do not see the test device's
    // configuration.
    if (hadOld_) setenv("ALSA_CONFIG_PATH", saved_.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
  }
  std::string dir_, saved_;
  bool hadOld_ = false;
  std::vector<int16_t> signal_;
};

TEST_F(CaptureTest, DeliversTheDevicesSignalAtRealTimePace) {
  std::string error;
  auto c = Capture::Open("testmic", &error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(c->deviceRate(), 44100);
  EXPECT_EQ(c->deviceChannels(), 1);
  std::vector<int16_t> got;
  std::vector<int16_t> block(1024);
  const auto start = std::chrono::steady_clock::now();
  // Read may return less than a full block, so the loop counts samples, not calls.
  while (got.size() < 22050) {
    const long n = c->Read(block.data(), block.size());
    ASSERT_GE(n, 0) << c->error();
    got.insert(got.end(), block.begin(), block.begin() + n);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 22050 samples last 0.5 s. Finishing much sooner would mean that the source does not wait for
  // the device; the upper limit leaves room for opening delays and a busy machine.
  EXPECT_GT(took, 0.45);
  EXPECT_LT(took, 1.5);
  ASSERT_GE(got.size(), 22050u);
  // Device and stream agree in rate and channel count, so the samples must arrive unaltered. The
  // assertion stops at the first difference instead of reporting thousands.
  for (size_t i = 0; i < 22050; ++i) ASSERT_EQ(got[i], signal_[i]) << "sample " << i;
}

TEST_F(CaptureTest, AMissingDeviceFailsWithItsName) {
  std::string error;
  EXPECT_EQ(Capture::Open("nosuchmic", &error), nullptr);
  EXPECT_EQ(error.rfind("nosuchmic: ", 0), 0u) << error;
  // Unlike the first name, this one is well formed for ALSA; it asks for a card number that a
  // machine is not expected to have.
  EXPECT_EQ(Capture::Open("hw:97,0", &error), nullptr);
  EXPECT_EQ(error.rfind("hw:97,0: ", 0), 0u) << error;
}

TEST(Meter, ShowsTheLevel) {
  EXPECT_EQ(MeterText(-96, 10), "[..........] -96.0 dB");
  EXPECT_EQ(MeterText(-30, 10), "[#####.....] -30.0 dB");
  EXPECT_EQ(MeterText(0, 10), "[##########]   0.0 dB");
  // -32768 is the one value that reaches full scale exactly: 32768 / 32768 is 0 dB, and its size
  // must survive the sign change.
  const int16_t full[2] = {-32768, 100};
  EXPECT_DOUBLE_EQ(PeakDb(full, 2), 0);
}
