// Text to speech through libespeak-ng.
#include <espeak-ng/speak_lib.h>

#include <mutex>

#include "converter.h"

namespace orvaaudio {

namespace {

// espeak-ng keeps its voice, rate and callback for the whole process, so one rendering at a time
// may set and use them.
std::mutex& SpeechMutex() {
  static std::mutex m;
  return m;
}

// The static runs the start-up once per process and keeps its result, a failure included.
int SpeechRate() {
  // Synchronous output: espeak_Synth renders into the callback and returns.
  static const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                            espeakINITIALIZE_DONT_EXIT);
  return rate;
}

// The target vector travels as user_data from espeak_Synth. The final call has no samples (null
// wav); returning 0 lets synthesis go on.
int Collect(short* wav, int count, espeak_EVENT* events) {
  if (wav && count > 0 && events) {
    auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
    if (out) out->insert(out->end(), wav, wav + count);
  }
  return 0;
}

}  // namespace

bool RenderSpeech(const std::string& text, const Voice& voice, std::vector<int16_t>* pcm,
                  int* rate, std::string* error) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return *error = "nothing to say (empty text)", false;
  if (voice.wordsPerMinute < 80 || voice.wordsPerMinute > 450)
    return *error = "bad speech rate " + std::to_string(voice.wordsPerMinute) +
                    " (80 to 450 words a minute)", false;
  // Held until the return, so that no other thread can change the voice or rate between setting
  // them and rendering.
  std::lock_guard<std::mutex> lock(SpeechMutex());
  const int r = SpeechRate();
  if (r <= 0) return *error = "espeak-ng: cannot start (no voice data installed?)", false;
  espeak_SetSynthCallback(Collect);
  if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK)
    return *error = "voice '" + voice.name + "': no such espeak-ng voice", false;
  espeak_SetParameter(espeakRATE, voice.wordsPerMinute, 0);
  pcm->clear();
  // The size includes the terminating zero. Passing pcm is possible because output is synchronous:
  // the callback is done with it on return.
  const espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, pcm);
  if (rc != EE_OK) return *error = "espeak-ng could not render the text", false;
  if (pcm->empty()) return *error = "espeak-ng rendered no audio for the text", false;
  *rate = r;
  return true;
}

// Speech is mono at espeak-ng's own rate; FromSamples converts it to the stream rate.
std::unique_ptr<Source> Speak(const std::string& text, const Voice& voice, std::string* error) {
  std::vector<int16_t> pcm;
  int rate = 0;
  if (!RenderSpeech(text, voice, &pcm, &rate, error)) return nullptr;
  return FromSamples(std::move(pcm), rate, 1);
}

}  // namespace orvaaudio
