// orvaaudio: turns audio files, spoken text and a live ALSA input into the
// blocks a stream task takes (44.1 kHz, mono, 16-bit), and writes WAV
// recordings. Shared by orvactl and the controller service; it does not use
// liborvasdk, so a host paces and sends the blocks itself.
//
// Decoding is libsndfile's (WAV of any sample format, AIFF, FLAC, Ogg
// Vorbis, Opus, MP3), rate conversion libsoxr's (high quality), speech
// libespeak-ng's, capture ALSA's.
//
// Errors: every Open* function returns null and sets *error to one line
// that names the file or device and the reason. A Source whose Read returns
// -1 sets error() the same way. ErrorKind tells a host which exit code or
// answer fits (a bad file or voice, or a device).
//
// Threads: a Source is used by one thread at a time. Speech rendering is
// serialised inside the component (libespeak-ng has one global state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvaaudio {

// The stream format: 44.1 kHz mono 16-bit.
constexpr int kStreamRate = 44100;

enum class ErrorKind {
  kNone,
  kFile,    // a missing, truncated, corrupt or unsupported file; an unknown voice
  kDevice,  // a capture device that does not exist, is busy or fails
};

// A source of stream-format audio.
class Source {
 public:
  virtual ~Source() = default;

  // Reads up to `max` samples. Returns the number read (a file or speech
  // source fills `max` until its last block), 0 at the end, -1 on an error
  // (error() and errorKind() tell which).
  virtual long Read(int16_t* out, size_t max) = 0;

  // The total length in seconds where it is known in advance, else -1
  // (a live input).
  virtual double Seconds() const { return -1; }

  const std::string& error() const { return error_; }
  ErrorKind errorKind() const { return errorKind_; }

  // What the source was before conversion (a file's own rate and channels);
  // 0 where it has none.
  int inputRate() const { return inputRate_; }
  int inputChannels() const { return inputChannels_; }

 protected:
  void SetInput(int rate, int channels) {
    inputRate_ = rate;
    inputChannels_ = channels;
  }
  long Fail(ErrorKind kind, const std::string& message) {
    errorKind_ = kind;
    error_ = message;
    return -1;
  }

 private:
  std::string error_;
  ErrorKind errorKind_ = ErrorKind::kNone;
  int inputRate_ = 0;
  int inputChannels_ = 0;
};

// An audio file, downmixed to mono (the mean of its channels) and converted
// to 44.1 kHz as it is read. The whole header is checked on open; a file
// that ends before the length its header declares fails on the Read that
// reaches its end ("truncated").
std::unique_ptr<Source> OpenFile(const std::string& path, std::string* error,
                                 ErrorKind* kind = nullptr);

// How text is spoken.
struct Voice {
  std::string name = "en";  // an espeak-ng voice name ("en", "de", "en-us", ...)
  int wordsPerMinute = 175;  // 80 to 450
};

// `text` rendered by espeak-ng with `voice`, then converted like a file.
// Fails (kFile) on an unknown voice, an empty text or a rate out of range.
std::unique_ptr<Source> Speak(const std::string& text, const Voice& voice, std::string* error);

// Speech as espeak-ng renders it, at its own rate (22050 Hz); for tests and
// for saving. Returns false with a reason in *error.
bool RenderSpeech(const std::string& text, const Voice& voice, std::vector<int16_t>* pcm,
                  int* rate, std::string* error);

// `seconds` of silence.
std::unique_ptr<Source> Silence(double seconds);

// A sine tone at `amplitude` (0 to 1) of full scale.
std::unique_ptr<Source> Tone(double hz, double seconds, double amplitude);

// Interleaved 16-bit samples in memory at any rate, converted like a file.
std::unique_ptr<Source> FromSamples(std::vector<int16_t> samples, int rate, int channels);

// Elements played one after the other with `gapSeconds` of silence between
// two of them (none before the first or after the last): a chime, files,
// spoken texts. All elements are opened (files checked, texts rendered)
// before the first Read, so a bad element fails before anything is sent.
class Sequence : public Source {
 public:
  explicit Sequence(double gapSeconds = 0.5) : gap_(gapSeconds) {}

  void Add(std::unique_ptr<Source> element);
  size_t size() const { return elements_.size(); }

  long Read(int16_t* out, size_t max) override;
  double Seconds() const override;

 private:
  double gap_;
  std::vector<std::unique_ptr<Source>> elements_;
  size_t current_ = 0;
  size_t gapLeft_ = 0;  // samples of the gap still to give before elements_[current_]
};

// Live input from an ALSA capture device ("default", "hw:1,0", a plugin
// name of an asoundrc), converted to 44.1 kHz mono.
class Capture : public Source {
 public:
  struct Options {
    // Frames per ALSA period: the block a Read waits for (256 frames is
    // 5.8 ms at 44.1 kHz).
    int periodFrames = 256;
    // A device that hands out audio faster than its rate (a file or null
    // plugin) is slowed to real time, as a sound card would deliver it.
    bool paceToRealTime = true;
  };

  ~Capture() override;

  // Opens `device` for capture at 44.1 kHz (or the nearest rate it has).
  // Returns null with "DEVICE: reason" in *error.
  static std::unique_ptr<Capture> Open(const std::string& device, const Options& options,
                                       std::string* error);
  static std::unique_ptr<Capture> Open(const std::string& device, std::string* error) {
    return Open(device, Options(), error);
  }

  // Waits up to 100 ms for one period; returns its samples (0 when none
  // came within the wait), or -1 when the device failed.
  long Read(int16_t* out, size_t max) override;

  int deviceRate() const { return rate_; }
  int deviceChannels() const { return channels_; }
  // Frames that the device had captured but not yet handed over at the
  // last Read (its own buffering), converted to seconds.
  double deviceDelaySeconds() const { return delaySeconds_; }

 private:
  Capture() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int rate_ = 0;
  int channels_ = 0;
  double delaySeconds_ = 0;
};

class Converter;

// Mono 16-bit audio from one rate to another through libsoxr (high
// quality), block by block: for a host that sends at 22.05 kHz.
class Resampler {
 public:
  Resampler(int inputRate, int outputRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  bool ok() const;
  // Appends the output for `count` samples to *out; false on an error.
  bool Process(const int16_t* in, size_t count, std::vector<int16_t>* out);
  // Appends what the filter still holds at the end of the input.
  bool Flush(std::vector<int16_t>* out);

 private:
  std::unique_ptr<Converter> impl_;
};

// A WAV file written as audio arrives (16-bit PCM); the header is completed
// by Close (or the destructor).
class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter() { Close(); }

  bool Open(const std::string& path, int rate, int channels, std::string* error);
  // Interleaved samples; returns false on a write error.
  bool Write(const int16_t* samples, size_t count);
  bool Close();
  bool is_open() const { return file_ != nullptr; }
  size_t samples() const { return samples_; }

 private:
  void* file_ = nullptr;  // SNDFILE*
  size_t samples_ = 0;
  int channels_ = 1;
  bool failed_ = false;
};

// The level of a block in dB of full scale (peak), -96 for silence.
double PeakDb(const int16_t* samples, size_t count);

// "[#######.......] -12.3 dB": a level meter of `width` marks over -60..0 dB.
std::string MeterText(double db, int width = 20);

}  // namespace orvaaudio
