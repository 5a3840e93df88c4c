/*
 * Generates speech-like, tonal and noise signals as 16-bit samples and measures how closely a
 * decoded copy follows its source. Nothing depends on time or global state, so the same length and
 * seed repeat the same samples.
 */
#pragma once

// Long deterministic test signals for the comparisons with other codecs.

#include <stdint.h>

#include <cmath>
#include <vector>

namespace peers {

constexpr double kPi = 3.14159265358979323846;

// Limits before the cast, since converting an out-of-range double is undefined. Halves round
// upwards: 2.5 gives 3 and -2.5 gives -2.
inline short Clip(double v) {
  return static_cast<short>(v > 32767 ? 32767 : v < -32768 ? -32768 : std::floor(v + 0.5));
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : x_(seed) {}
  uint32_t Next() {
    x_ = x_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper half is used because the low bits of such a generator repeat after short periods.
    return static_cast<uint32_t>(x_ >> 32);
  }
  double Unit() { return Next() / 4294967296.0; }

 private:
  uint64_t x_;
};

// Voiced speech: a pulse train with a gliding pitch through two formant
// resonators, a syllable envelope and some breath noise.
inline std::vector<short> Speech(int n, uint64_t seed = 1) {
  Rng rng(seed);
  std::vector<short> out(static_cast<size_t>(n));
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0, phase = 0;
  for (int i = 0; i < n; ++i) {
    const double f0 = 120 + 40 * std::sin(2 * kPi * i / 30000.0);
    phase += f0 / 44100.0;
    double pulse = 0;
    if (phase >= 1) {
      // Keeping the remainder instead of resetting to 0 lets the pulse spacing average a fraction,
      // about 367.5 samples at 120 Hz.
      phase -= 1;
      pulse = 1;
    }
    // A resonance at 700 Hz; the factor 0.97 is the pole radius and must stay below 1 or the
    // output would grow without bound.
    const double a = 0.97 * 2 * std::cos(2 * kPi * 700 / 44100.0);
    const double y = pulse * 4000 + a * y1 - 0.97 * 0.97 * y2;
    y2 = y1;
    y1 = y;
    const double b = 0.95 * 2 * std::cos(2 * kPi * 1800 / 44100.0);
    const double z = y + b * z1 - 0.95 * 0.95 * z2;
    z2 = z1;
    z1 = z;
    // Swings between 0.1 and 1.0 every 9000 samples, so the signal never fades out fully.
    const double env = 0.55 - 0.45 * std::cos(2 * kPi * i / 9000.0);
    out[static_cast<size_t>(i)] = Clip(z * env * 0.3 + (rng.Unit() - 0.5) * 300);
  }
  return out;
}

// A 1 kHz tone with a slow 440 Hz companion, at about -6 dBFS.
inline std::vector<short> Tone(int n) {
  std::vector<short> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] =
        Clip(12000 * std::sin(2 * kPi * 1000 * i / 44100.0) + 4000 * std::sin(2 * kPi * 440 * i / 44100.0));
  return out;
}

inline std::vector<short> Noise(int n, uint64_t seed = 2) {
  Rng rng(seed);
  std::vector<short> out(static_cast<size_t>(n));
  for (short& s : out) s = static_cast<short>(static_cast<int>(rng.Next() >> 16) - 32768);
  return out;
}

// Compares only the length both signals share. Identical signals would divide by zero, so a tiny
// error stands in and gives a very large finite figure.
inline double SnrDb(const std::vector<short>& ref, const std::vector<short>& got, size_t skip = 0) {
  double s = 0, e = 0;
  for (size_t i = skip; i < ref.size() && i < got.size(); ++i) {
    s += static_cast<double>(ref[i]) * ref[i];
    const double d = static_cast<double>(ref[i]) - got[i];
    e += d * d;
  }
  return 10 * std::log10(s / (e > 0 ? e : 1e-30));
}

}  // namespace peers
