// Measures the polyphase resampler beside speexdsp (quality 3),
// libsamplerate (SINC_FASTEST) and soxr (HQ) on the two conversions of the
// benchmarks, and prints JSON for scripts/bench-codecs:
//   droop:           level of a tone at 80 % and at 90 % of the input
//                    Nyquist frequency against one at 1 kHz, in dB;
//   image rejection: a 1 kHz tone against its strongest image
//                    (k * input rate +- 1 kHz below the output Nyquist), in dB,
//                    and the same for the tone at 90 % of the input Nyquist;
//   THD+N:           everything but a 1 kHz tone at -1 dBFS, against it, in dB.
// One second of output at 44.1 kHz is analysed after a quarter second of
// settling; every frequency is a whole number of hertz, so each is a whole
// number of cycles and the tones are orthogonal.
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <stdio.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "public/fa_resample/fa_resample.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kOutRate = 44100;

struct Conversion {
  const char* name;
  int inRate, L, M, frameIn;
};

using Resampler = std::function<std::vector<double>(const std::vector<short>&, const Conversion&)>;

std::vector<double> RunOrva(const std::vector<short>& in, const Conversion& c) {
  const f_uintptr_t h = fa_resample_filter_init(c.L, c.M, 1.0f, FA_WIN_BLACKMAN, 2 * c.frameIn);
  std::vector<short> out(static_cast<size_t>(c.frameIn * c.L / c.M));
  std::vector<double> all;
  for (size_t i = 0; i + static_cast<size_t>(c.frameIn) <= in.size(); i += static_cast<size_t>(c.frameIn)) {
    int bytes = 0;
    fa_resample(h, const_cast<short*>(in.data() + i), 2 * c.frameIn, out.data(), &bytes);
    all.insert(all.end(), out.begin(), out.begin() + bytes / 2);
  }
  fa_resample_filter_uninit(h);
  return all;
}

std::vector<double> RunSpeex(const std::vector<short>& in, const Conversion& c) {
  int err = 0;
  SpeexResamplerState* s = speex_resampler_init(1, static_cast<spx_uint32_t>(c.inRate), kOutRate, 3, &err);
  std::vector<float> fin(in.begin(), in.end());
  std::vector<float> out(fin.size() * kOutRate / static_cast<size_t>(c.inRate) + 1024);
  spx_uint32_t il = static_cast<spx_uint32_t>(fin.size()), ol = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_float(s, 0, fin.data(), &il, out.data(), &ol);
  speex_resampler_destroy(s);
  return std::vector<double>(out.begin(), out.begin() + ol);
}

std::vector<double> RunSrc(const std::vector<short>& in, const Conversion& c) {
  std::vector<float> fin(in.begin(), in.end());
  std::vector<float> out(fin.size() * kOutRate / static_cast<size_t>(c.inRate) + 1024);
  SRC_DATA d{};
  d.data_in = fin.data();
  d.input_frames = static_cast<long>(fin.size());
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = static_cast<double>(kOutRate) / c.inRate;
  src_simple(&d, SRC_SINC_FASTEST, 1);
  return std::vector<double>(out.begin(), out.begin() + d.output_frames_gen);
}

std::vector<double> RunSoxr(const std::vector<short>& in, const Conversion& c) {
  std::vector<float> fin(in.begin(), in.end());
  std::vector<float> out(fin.size() * kOutRate / static_cast<size_t>(c.inRate) + 1024);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  size_t odone = 0;
  soxr_oneshot(c.inRate, kOutRate, 1, fin.data(), fin.size(), nullptr, out.data(), out.size(),
               &odone, &io, &q, nullptr);
  return std::vector<double>(out.begin(), out.begin() + static_cast<long>(odone));
}

std::vector<short> Tone(const Conversion& c, double f, double amp) {
  const int n = (c.inRate * 3 / 2 / c.frameIn) * c.frameIn;
  std::vector<short> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<short>(std::lrint(amp * std::sin(2 * kPi * f * i / c.inRate)));
  return v;
}

// Amplitude of the component at f (whole hertz) in the analysis window.
double Amplitude(const std::vector<double>& y, double f) {
  const size_t start = kOutRate / 4, n = kOutRate;
  double s = 0, co = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * kPi * f * static_cast<double>(i) / kOutRate;
    s += y[start + i] * std::sin(ph);
    co += y[start + i] * std::cos(ph);
  }
  return 2.0 / n * std::sqrt(s * s + co * co);
}

// The strongest image k * input rate +- f below the output Nyquist frequency.
double StrongestImage(const std::vector<double>& y, const Conversion& c, double f) {
  double image = 0;
  for (int k = 1; k * c.inRate - f < kOutRate / 2; ++k)
    for (int sgn : {-1, 1}) {
      const double fi = k * c.inRate + sgn * f;
      if (fi < kOutRate / 2) image = std::max(image, Amplitude(y, fi));
    }
  return image;
}

double ThdN(const std::vector<double>& y, double f) {
  const size_t start = kOutRate / 4, n = kOutRate;
  double s = 0, co = 0, dc = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * kPi * f * static_cast<double>(i) / kOutRate;
    s += y[start + i] * std::sin(ph);
    co += y[start + i] * std::cos(ph);
    dc += y[start + i];
  }
  s *= 2.0 / n;
  co *= 2.0 / n;
  dc /= n;
  double res = 0, fund = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * kPi * f * static_cast<double>(i) / kOutRate;
    const double fit = s * std::sin(ph) + co * std::cos(ph);
    const double r = y[start + i] - fit - dc;
    res += r * r;
    fund += fit * fit;
  }
  return 10 * std::log10(res / fund);
}

}  // namespace

int main() {
  const Conversion conversions[] = {{"22.05 to 44.1 kHz (2/1)", 22050, 2, 1, 160},
                                    {"8 to 44.1 kHz (441/80)", 8000, 441, 80, 80}};
  const std::pair<const char*, Resampler> resamplers[] = {
      {"orvasdk fa_resample (Blackman)", RunOrva},
      {"speexdsp quality 3", RunSpeex},
      {"libsamplerate SINC_FASTEST", RunSrc},
      {"soxr HQ", RunSoxr},
  };
  printf("{\"conversions\": [\n");
  for (size_t ci = 0; ci < 2; ++ci) {
    const Conversion& c = conversions[ci];
    const double droopF = std::floor(0.8 * c.inRate / 2);
    const double droopF9 = std::floor(0.9 * c.inRate / 2);
    printf("  {\"name\": \"%s\", \"droop_hz\": %.0f, \"droop90_hz\": %.0f, \"resamplers\": [\n",
           c.name, droopF, droopF9);
    for (size_t ri = 0; ri < 4; ++ri) {
      const Resampler& run = resamplers[ri].second;
      const double g1k = Amplitude(run(Tone(c, 1000, 16384), c), 1000);
      const double gd = Amplitude(run(Tone(c, droopF, 16384), c), droopF);
      const double gd9 = Amplitude(run(Tone(c, droopF9, 16384), c), droopF9);
      const std::vector<double> y = run(Tone(c, 1000, 16384), c);
      const double image = StrongestImage(y, c, 1000);
      const double image9 = StrongestImage(run(Tone(c, droopF9, 16384), c), c, droopF9);
      const double thdn = ThdN(run(Tone(c, 1000, 32768 * std::pow(10, -1 / 20.0) - 1), c), 1000);
      printf("    {\"name\": \"%s\", \"gain_1k_db\": %.3f, \"droop_db\": %.3f, "
             "\"droop90_db\": %.3f, \"image_rejection_db\": %.1f, \"image90_rejection_db\": %.1f, "
             "\"thdn_db\": %.1f}%s\n",
             resamplers[ri].first, 20 * std::log10(g1k / 16384), 20 * std::log10(gd / g1k),
             20 * std::log10(gd9 / g1k),
             -20 * std::log10(image / g1k), -20 * std::log10(image9 / gd9), thdn,
             ri + 1 < 4 ? "," : "");
    }
    printf("  ]}%s\n", ci + 1 < 2 ? "," : "");
  }
  printf("]}\n");
  return 0;
}
