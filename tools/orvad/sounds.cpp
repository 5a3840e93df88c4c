/*
 * Turns a list of message elements into one run of samples. RenderElements walks the list in order
 * and picks a helper by kind, and each helper appends to the same vector, so list order is playing
 * order. The helpers share no other state, and failures come back as false with a reason. A
 * failure midway leaves the audio of earlier elements in the vector, so its contents count only
 * after a true result.
 */
#include "sounds.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>

namespace orvad {

namespace {

void Tone(double hz, double seconds, double level, std::vector<int16_t>* pcm) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  // The ramps last 10 ms (441 samples) so the tone starts and stops without a click. Half the
  // length caps them so they never overlap; a one-sample tone gets a fade of 0, and then neither
  // division runs.
  const size_t fade = std::min<size_t>(n / 2, kRate / 100);
  for (size_t i = 0; i < n; ++i) {
    double g = level;
    if (i < fade) g *= static_cast<double>(i) / fade;
    if (n - i <= fade) g *= static_cast<double>(n - i) / fade;
    pcm->push_back(static_cast<int16_t>(32767.0 * g * std::sin(2 * M_PI * hz * i / kRate)));
  }
}

// A struck note: a fundamental and an octave, decaying.
void Bell(double hz, double seconds, std::vector<int16_t>* pcm) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double attack = std::min(1.0, t / 0.005);
    // The decay is scaled to the length, so every note ends at about 5% (e^-3) whether it lasts
    // 0.5 s or 1 s. The two partials add up to at most 0.6, which keeps the sample within 16 bits.
    const double env = attack * std::exp(-3.0 * t / seconds);
    const double v = 0.45 * std::sin(2 * M_PI * hz * t) + 0.15 * std::sin(4 * M_PI * hz * t);
    pcm->push_back(static_cast<int16_t>(32767.0 * env * v));
  }
}

// Compares whole path components: "a/../b" is refused, "a..b/c" passes.
bool SafeRelative(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // With "a/" the last pass has start equal to the size and compares an empty component, which is
  // still a valid position.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Appends only after decoding and resampling have succeeded, so a failed file adds nothing to pcm.
bool ReadFile(const std::string& path, double maxSeconds, std::vector<int16_t>* pcm,
              std::string* error) {
  SF_INFO info = {};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = "cannot read '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  // Checked from the header before the buffer is sized by it. The limit here is for this file
  // alone; the caller checks the running total.
  if (info.channels < 1 || info.samplerate < 1000 || info.samplerate > 384000 ||
      info.frames > static_cast<sf_count_t>(maxSeconds * info.samplerate) + 1) {
    sf_close(f);
    *error = "'" + path + "' is too long or of an unusable format";
    return false;
  }
  std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  // Sized by what was really read, which can be less than the header announced.
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) {
    float s = 0;
    for (int c = 0; c < info.channels; ++c) s += frames[static_cast<size_t>(i * info.channels + c)];
    // The average keeps the mix in range: 0.8 and 0.4 give 0.6.
    mono[static_cast<size_t>(i)] = s / info.channels;
  }
  std::vector<float> out;
  if (info.samplerate == kRate) {
    out.swap(mono);
  } else {
    const double ratio = static_cast<double>(kRate) / info.samplerate;
    // The 64 spare samples cover rounding; one second at 48 kHz gets 44164 places, and the resize
    // to done trims the rest.
    out.resize(static_cast<size_t>(mono.size() * ratio) + 64);
    size_t done = 0;
    soxr_error_t e = soxr_oneshot(info.samplerate, kRate, 1, mono.data(), mono.size(), nullptr,
                                  out.data(), out.size(), &done, nullptr, nullptr, nullptr);
    if (e) {
      *error = "cannot resample '" + path + "': " + e;
      return false;
    }
    out.resize(done);
  }
  // Resampling can overshoot full scale, so samples are clamped before the conversion to 16 bits.
  for (float s : out)
    pcm->push_back(static_cast<int16_t>(std::lrint(std::max(-1.0f, std::min(1.0f, s)) * 32767.0f)));
  return true;
}

}  // namespace

bool RenderElements(const std::vector<Element>& elements, const std::string& mediaDir,
                    bool trusted, double maxSeconds, std::vector<int16_t>* pcm,
                    std::string* error) {
  for (const Element& e : elements) {
    if (e.kind == "tone") {
      Tone(e.value, e.seconds, 0.5, pcm);
    } else if (e.kind == "silence") {
      // Here value is a duration in seconds; for a tone it is the frequency.
      pcm->insert(pcm->end(), static_cast<size_t>(e.value * kRate), 0);
    } else if (e.kind == "chime") {
      if (e.text == "ding") {
        Bell(880, 1.0, pcm);
      } else if (e.text == "dingdong") {
        Bell(659.25, 0.7, pcm);
        Bell(523.25, 1.0, pcm);
      } else if (e.text == "triple") {
        Bell(523.25, 0.5, pcm);
        Bell(659.25, 0.5, pcm);
        Bell(783.99, 1.0, pcm);
      } else {
        *error = "unknown chime '" + e.text + "'";
        return false;
      }
    } else if (e.kind == "file") {
      std::string path;
      // An absolute name without trust falls through to SafeRelative, which refuses its leading
      // slash.
      if (!e.text.empty() && e.text[0] == '/' && trusted) {
        path = e.text;
      } else if (SafeRelative(e.text) && !mediaDir.empty()) {
        path = mediaDir + "/" + e.text;
      } else {
        *error = mediaDir.empty() ? "no media_dir is configured for files"
                                  : "file '" + e.text + "' must be a relative name under the media directory";
        return false;
      }
      if (!ReadFile(path, maxSeconds, pcm, error)) return false;
    } else if (e.kind == "text") {
      *error = "text elements need speech synthesis, which this build of orvad does not have";
      return false;
    } else {
      *error = "unknown element";
      return false;
    }
    // Counts everything in pcm, including samples it held before the call.
    if (pcm->size() > maxSeconds * kRate) {
      *error = "the message is longer than " + std::to_string(static_cast<int>(maxSeconds)) + " s";
      return false;
    }
  }
  if (pcm->empty()) {
    *error = "the message has no audio";
    return false;
  }
  return true;
}

}  // namespace orvad
