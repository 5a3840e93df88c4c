// Live input through the ALSA capture API.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "converter.h"

namespace orvaaudio {

struct Capture::Impl {
  snd_pcm_t* pcm = nullptr;
  std::string device;
  Options options;
  snd_pcm_uframes_t period = 256;
  std::vector<int16_t> raw;
  std::vector<float> mono;
  std::vector<float> converted;
  size_t convertedAt = 0;
  std::unique_ptr<Converter> converter;
  std::chrono::steady_clock::time_point start;
  uint64_t frames = 0;
  bool started = false;

  ~Impl() {
    if (pcm) snd_pcm_close(pcm);
  }
};

namespace {

bool Check(int rc, const std::string& device, const char* what, std::string* error) {
  if (rc >= 0) return true;
  *error = device + ": " + what + ": " + snd_strerror(rc);
  return false;
}

// ALSA prints its configuration errors on stderr; the caller reports one line.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

Capture::~Capture() = default;

std::unique_ptr<Capture> Capture::Open(const std::string& device, const Options& options,
                                       std::string* error) {
  std::unique_ptr<Capture> c(new Capture);
  c->impl_.reset(new Impl);
  Impl& d = *c->impl_;
  d.device = device;
  d.options = options;
  snd_lib_error_set_handler(Quiet);
  int rc = snd_pcm_open(&d.pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) {
    d.pcm = nullptr;
    *error = device + ": cannot open for capture: " + snd_strerror(rc);
    return nullptr;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = kStreamRate;
  unsigned channels = 1;
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(std::max(32, options.periodFrames));
  snd_pcm_uframes_t buffer = period * 8;
  int dir = 0;
  if (!Check(snd_pcm_hw_params_any(d.pcm, hw), device, "no configuration", error) ||
      !Check(snd_pcm_hw_params_set_access(d.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), device,
             "interleaved access", error) ||
      !Check(snd_pcm_hw_params_set_format(d.pcm, hw, SND_PCM_FORMAT_S16), device,
             "16-bit samples", error) ||
      !Check(snd_pcm_hw_params_set_channels_near(d.pcm, hw, &channels), device, "channels",
             error) ||
      !Check(snd_pcm_hw_params_set_rate_near(d.pcm, hw, &rate, &dir), device, "rate", error) ||
      !Check(snd_pcm_hw_params_set_period_size_near(d.pcm, hw, &period, &dir), device,
             "period size", error) ||
      !Check(snd_pcm_hw_params_set_buffer_size_near(d.pcm, hw, &buffer), device, "buffer size",
             error) ||
      !Check(snd_pcm_hw_params(d.pcm, hw), device, "hardware parameters", error))
    return nullptr;
  if (!Check(snd_pcm_prepare(d.pcm), device, "prepare", error)) return nullptr;
  d.period = period;
  c->rate_ = static_cast<int>(rate);
  c->channels_ = static_cast<int>(channels);
  d.converter.reset(new Converter(c->rate_));
  if (!d.converter->ok()) return *error = device + ": " + d.converter->error(), nullptr;
  d.raw.resize(period * channels);
  return c;
}

long Capture::Read(int16_t* out, size_t max) {
  Impl& d = *impl_;
  while (d.converted.size() - d.convertedAt == 0) {
    if (!d.started) {
      const int rc = snd_pcm_start(d.pcm);
      if (rc < 0 && rc != -EBADFD)
        return Fail(ErrorKind::kDevice, d.device + ": cannot start capture: " + snd_strerror(rc));
      d.start = std::chrono::steady_clock::now();
      d.started = true;
    }
    snd_pcm_sframes_t got = snd_pcm_readi(d.pcm, d.raw.data(), d.period);
    if (got == -EAGAIN) {
      const int w = snd_pcm_wait(d.pcm, 100);
      if (w == 0) return 0;
      if (w < 0 && snd_pcm_recover(d.pcm, w, 1) < 0)
        return Fail(ErrorKind::kDevice, d.device + ": " + snd_strerror(w));
      continue;
    }
    if (got < 0) {
      // An overrun (the reader fell behind) is recovered; anything else ends.
      if (snd_pcm_recover(d.pcm, static_cast<int>(got), 1) < 0)
        return Fail(ErrorKind::kDevice,
                    d.device + ": capture failed: " + snd_strerror(static_cast<int>(got)));
      d.started = false;
      continue;
    }
    if (got == 0) return 0;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(d.pcm, &delay) == 0 && delay >= 0)
      delaySeconds_ = static_cast<double>(delay) / rate_;
    d.frames += static_cast<uint64_t>(got);
    if (d.options.paceToRealTime) {
      const auto due = d.start + std::chrono::microseconds(d.frames * 1000000ULL /
                                                           static_cast<uint64_t>(rate_));
      if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
    }
    const size_t ch = static_cast<size_t>(channels_);
    d.mono.resize(static_cast<size_t>(got));
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      float sum = 0;
      for (size_t c = 0; c < ch; ++c) sum += d.raw[i * ch + c];
      d.mono[i] = sum / (32768.0f * static_cast<float>(ch));
    }
    d.converted.erase(d.converted.begin(), d.converted.begin() + static_cast<long>(d.convertedAt));
    d.convertedAt = 0;
    if (!d.converter->Push(d.mono.data(), d.mono.size(), &d.converted))
      return Fail(ErrorKind::kDevice, d.device + ": " + d.converter->error());
  }
  const size_t n = std::min(max, d.converted.size() - d.convertedAt);
  for (size_t i = 0; i < n; ++i) out[i] = ToInt16(d.converted[d.convertedAt + i]);
  d.convertedAt += n;
  return static_cast<long>(n);
}

}  // namespace orvaaudio
