/*
 * Reads WAV files into 16-bit samples, converts them to mono at a wanted rate, generates sine
 * tones, and writes mono WAV files piece by piece. ReadWav loads the whole file and walks its
 * chunks; the channel count and rate it accepts are what ToMono later divides by. WavWriter must
 * be opened before writing, and its header becomes valid only in Close, when the amount of audio
 * is known. Header fields pass through the small byte helpers, so their layout does not depend on
 * the machine's byte order.
 */
#include "wav.h"

#include <cmath>
#include <cstring>

namespace orvactl {

namespace {

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
// otherwise run into the sign bit of an int.
uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

bool ReadFile(const std::string& path, std::vector<unsigned char>* data, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  // The stream's error state has to be read before fclose; fread returns 0 both at end of file and
  // on an error.
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) *error = path + ": read error";
  return !failed;
}

}  // namespace

bool ReadWav(const std::string& path, WavData* out, std::string* error) {
  std::vector<unsigned char> d;
  if (!ReadFile(path, &d, error)) return false;
  // The size field at bytes 4 to 7 is not compared with the file's real length.
  if (d.size() < 12 || memcmp(d.data(), "RIFF", 4) != 0 || memcmp(d.data() + 8, "WAVE", 4) != 0) {
    *error = path + ": not a WAV file (no RIFF/WAVE header)";
    return false;
  }
  bool haveFmt = false;
  size_t pos = 12;
  // Continues while a full 8-byte chunk header remains, which also keeps avail from wrapping below
  // zero. Chunks other than fmt and data are skipped.
  while (pos + 8 <= d.size()) {
    const unsigned char* chunk = d.data() + pos;
    const size_t size = Le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t avail = d.size() - body;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) {
        *error = path + ": malformed WAV (short fmt chunk)";
        return false;
      }
      const unsigned char* f = d.data() + body;
      unsigned format = Le16(f);
      // 0xFFFE marks the extensible format, where the actual encoding is in the first two bytes of
      // the subformat field, 24 bytes into the chunk.
      if (format == 0xFFFE && size >= 40 && avail >= 40) format = Le16(f + 24);
      out->channels = Le16(f + 2);
      out->rate = static_cast<int>(Le32(f + 4));
      const unsigned bits = Le16(f + 14);
      if (format != 1) {
        *error = path + ": unsupported WAV encoding " + std::to_string(format) +
                 " (only PCM is supported)";
        return false;
      }
      if (bits != 16) {
        *error = path + ": unsupported sample size " + std::to_string(bits) +
                 " bits (only 16-bit PCM is supported)";
        return false;
      }
      if (out->channels < 1 || out->channels > 2) {
        *error = path + ": unsupported channel count " + std::to_string(out->channels) +
                 " (mono or stereo only)";
        return false;
      }
      // A stored rate too large for an int turns negative in the cast and is refused by the lower
      // bound.
      if (out->rate < 1000 || out->rate > 384000) {
        *error = path + ": unsupported sample rate " + std::to_string(out->rate);
        return false;
      }
      haveFmt = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      // The channel count from fmt is needed to split the data into frames, so fmt has to come
      // first.
      if (!haveFmt) {
        *error = path + ": malformed WAV (data chunk before fmt chunk)";
        return false;
      }
      // A streamed file may carry a placeholder size: take what is there.
      const size_t bytes = size > avail ? avail : size;
      // Only whole frames are kept: 1003 bytes of stereo give 250 frames of 4 bytes, so 500
      // samples, and the last 3 bytes are dropped.
      const size_t frame = 2 * static_cast<size_t>(out->channels);
      const size_t count = bytes / frame * out->channels;
      out->samples.resize(count);
      for (size_t i = 0; i < count; ++i)
        out->samples[i] = static_cast<int16_t>(Le16(d.data() + body + 2 * i));
      if (count == 0) {
        *error = path + ": WAV file holds no audio";
        return false;
      }
      return true;
    }
    // Chunks start at even offsets, so an odd size is followed by one padding byte: a 5-byte body
    // advances by 6.
    pos = body + size + (size & 1);
  }
  *error = path + (haveFmt ? ": malformed WAV (no data chunk)" : ": malformed WAV (no fmt chunk)");
  return false;
}

// Needs at least one channel and nonzero rates. Channels are averaged rather than added, so a loud
// stereo pair stays within the 16-bit range.
std::vector<int16_t> ToMono(const WavData& in, int rate) {
  const size_t frames = in.samples.size() / in.channels;
  std::vector<double> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (int c = 0; c < in.channels; ++c) sum += in.samples[i * in.channels + c];
    mono[i] = sum / in.channels;
  }
  if (in.rate == rate || frames == 0) {
    std::vector<int16_t> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = static_cast<int16_t>(std::lround(mono[i]));
    return out;
  }
  // The step is the number of input frames per output frame. From 8000 to 16000 Hz it is 0.5, so
  // output sample 3 sits at 1.5, halfway between input frames 1 and 2.
  const double step = static_cast<double>(in.rate) / rate;
  // The product is formed in 64 bits so that a long recording does not overflow a 32-bit size_t.
  const size_t count = static_cast<size_t>(static_cast<uint64_t>(frames) * rate / in.rate);
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double at = i * step;
    const size_t k = static_cast<size_t>(at);
    const double frac = at - k;
    // The last input frame has no successor and is held instead of reading past the end.
    const double next = k + 1 < frames ? mono[k + 1] : mono[k];
    double v = mono[k] + (next - mono[k]) * frac;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    out[i] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

// A fractional sample count is cut off. Scaling by 32767 lets an amplitude of 1 reach the positive
// limit without exceeding it.
std::vector<int16_t> Tone(double hz, double seconds, double amplitude, int rate) {
  const size_t count = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(count);
  const double pi = 3.14159265358979323846;
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * 32767.0 * sin(2 * pi * hz * i / rate)));
  return out;
}

bool WavWriter::Open(const std::string& path, int rate, std::string* error) {
  file_ = fopen(path.c_str(), "wb");
  if (!file_) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  rate_ = rate;
  bytes_ = 0;
  // Reserves the 44 header bytes with zeros, so audio can follow at once; Close comes back to fill
  // them in.
  unsigned char header[44] = {0};
  fwrite(header, 1, sizeof header, file_);
  return true;
}

void WavWriter::Write(const void* pcm, size_t bytes) {
  if (!file_ || bytes == 0) return;
  // An odd last byte is dropped to keep the samples aligned, so 5 bytes are written as 4. Counting
  // what fwrite reports makes the sizes in the header match the data accepted.
  bytes_ += fwrite(pcm, 1, bytes & ~static_cast<size_t>(1), file_);
}

bool WavWriter::Close() {
  // Closing an unopened or already closed writer succeeds, so the destructor can follow an
  // explicit Close.
  if (!file_) return true;
  unsigned char h[44];
  memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the audio.
  Put32(h + 4, static_cast<uint32_t>(36 + bytes_));
  memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, 1);
  Put32(h + 24, static_cast<uint32_t>(rate_));
  Put32(h + 28, static_cast<uint32_t>(rate_ * 2));
  Put16(h + 32, 2);
  Put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  Put32(h + 40, static_cast<uint32_t>(bytes_));
  const bool ok = fseek(file_, 0, SEEK_SET) == 0 && fwrite(h, 1, sizeof h, file_) == sizeof h;
  // Closes the file even if the header failed. The result of fclose counts too, because buffered
  // data may first fail to reach the disk here.
  const bool closed = fclose(file_) == 0;
  file_ = nullptr;
  return ok && closed;
}

}  // namespace orvactl
