#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvactl {

// Decoded contents of a WAV file: interleaved 16-bit samples.
struct WavData {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
};

// Reads a RIFF/WAVE file of 16-bit PCM (plain or extensible format), mono or
// stereo, any rate. Returns false with a one-line reason in *error.
bool ReadWav(const std::string& path, WavData* out, std::string* error);

// Mixes down to mono and converts to `rate` by linear interpolation.
std::vector<int16_t> ToMono(const WavData& in, int rate);

// A sine tone at `amplitude` (0 to 1) of full scale.
std::vector<int16_t> Tone(double hz, double seconds, double amplitude, int rate);

// Writes a mono 16-bit WAV file as audio arrives; the header is completed
// by Close (or the destructor).
class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter() { Close(); }

  bool Open(const std::string& path, int rate, std::string* error);
  void Write(const void* pcm, size_t bytes);
  bool Close();
  size_t bytes() const { return bytes_; }
  bool is_open() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
  size_t bytes_ = 0;
  int rate_ = 0;
};

}  // namespace orvactl
