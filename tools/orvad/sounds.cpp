#include "sounds.h"

#include "audio.h"

#include <cmath>

namespace orvad {

namespace {

void Tone(double hz, double seconds, double level, std::vector<int16_t>* pcm) {
  const size_t n = static_cast<size_t>(seconds * kRate);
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
    const double env = attack * std::exp(-3.0 * t / seconds);
    const double v = 0.45 * std::sin(2 * M_PI * hz * t) + 0.15 * std::sin(4 * M_PI * hz * t);
    pcm->push_back(static_cast<int16_t>(32767.0 * env * v));
  }
}

bool SafeRelative(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Reads a whole source (a file or speech) into `pcm`, at most `maxSeconds`.
bool ReadAll(orvaaudio::Source* src, double maxSeconds, std::vector<int16_t>* pcm,
             std::string* error) {
  if (src->Seconds() > maxSeconds) {
    *error = "longer than " + std::to_string(static_cast<int>(maxSeconds)) + " s";
    return false;
  }
  int16_t block[4410];
  const size_t limit = static_cast<size_t>(maxSeconds * kRate);
  size_t got = 0;
  for (;;) {
    const long n = src->Read(block, sizeof block / sizeof block[0]);
    if (n < 0) {
      *error = src->error();
      return false;
    }
    if (n == 0) return true;
    got += static_cast<size_t>(n);
    if (got > limit) {
      *error = "longer than " + std::to_string(static_cast<int>(maxSeconds)) + " s";
      return false;
    }
    pcm->insert(pcm->end(), block, block + n);
  }
}

}  // namespace

bool RenderElements(const std::vector<Element>& elements, const std::string& mediaDir,
                    bool trusted, double maxSeconds, std::vector<int16_t>* pcm,
                    std::string* error) {
  for (const Element& e : elements) {
    if (e.kind == "tone") {
      Tone(e.value, e.seconds, 0.5, pcm);
    } else if (e.kind == "silence") {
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
      if (!e.text.empty() && e.text[0] == '/' && trusted) {
        path = e.text;
      } else if (SafeRelative(e.text) && !mediaDir.empty()) {
        path = mediaDir + "/" + e.text;
      } else {
        *error = mediaDir.empty() ? "no media_dir is configured for files"
                                  : "file '" + e.text + "' must be a relative name under the media directory";
        return false;
      }
      auto src = orvaaudio::OpenFile(path, error);
      if (!src || !ReadAll(src.get(), maxSeconds, pcm, error)) {
        if (!src) *error = "cannot read '" + e.text + "': " + *error;
        return false;
      }
    } else if (e.kind == "text") {
      orvaaudio::Voice voice;
      auto src = orvaaudio::Speak(e.text, voice, error);
      if (!src || !ReadAll(src.get(), maxSeconds, pcm, error)) {
        *error = "cannot speak the text: " + *error;
        return false;
      }
    } else {
      *error = "unknown element";
      return false;
    }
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
