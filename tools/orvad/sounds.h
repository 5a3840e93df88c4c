#pragma once
// Audio of messages: chimes, tones, silences and files, as 16-bit mono PCM
// at 44.1 kHz.

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

namespace orvad {

constexpr int kRate = 44100;

// Appends the audio of `elements` to `pcm`. Files are read from under
// `mediaDir` (relative names only, no ".."; `trusted` allows absolute paths,
// for the site configuration). False with a reason when an element cannot be
// made or the whole would exceed `maxSeconds`.
bool RenderElements(const std::vector<Element>& elements, const std::string& mediaDir,
                    bool trusted, double maxSeconds, std::vector<int16_t>* pcm,
                    std::string* error);

}  // namespace orvad
