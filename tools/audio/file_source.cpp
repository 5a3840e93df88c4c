// Files through libsndfile, memory blocks, silence and tones.
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "converter.h"

namespace orvaaudio {

namespace {

// A file decoded by libsndfile, downmixed, converted.
class FileSource : public ConvertingSource {
 public:
  // OpenFile drops the object when Open fails, and some of those failures come after sf_open, so
  // the handle is closed here instead of on each error path.
  ~FileSource() override {
    if (file_) sf_close(file_);
  }

  // The checks go from the path to the first bytes, then to the header and libsndfile's log. Each
  // failure puts a message starting with the path in *error, which must therefore not be null when
  // the file may be bad.
  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    struct stat st;
    // The comma expression stores the message and then yields false as the return value.
    if (stat(path.c_str(), &st) != 0) return *error = path + ": " + strerror(errno), false;
    if (S_ISDIR(st.st_mode)) return *error = path + ": is a directory", false;
    if (!LooksLikeMpegIfNamedSo(path)) {
      *error = path + ": not an MPEG audio file (no frame or ID3 tag at its start)";
      return false;
    }
    // sf_open looks at info_.format when reading too; zero lets it detect the format from the file
    // itself.
    memset(&info_, 0, sizeof info_);
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (!file_) {
      *error = path + ": " + Reason(sf_strerror(nullptr));
      return false;
    }
    // Pull divides by the channel count and Seconds by the rate, so a zero in either must not get
    // past this point.
    if (info_.channels < 1 || info_.samplerate < 1000 || info_.samplerate > 768000) {
      *error = path + ": unsupported shape (" + std::to_string(info_.channels) + " channels at " +
               std::to_string(info_.samplerate) + " Hz)";
      return false;
    }
    // Float files scale to full scale as integers do; no clipping surprises.
    sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    // The mask drops the sample encoding and keeps the container, so Vorbis and Opus in Ogg both
    // compare as SF_FORMAT_OGG.
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    // Lossy formats only estimate their length in the header.
    exactLength_ = major != SF_FORMAT_MPEG && major != SF_FORMAT_OGG;
    // An estimated length of zero is let through; Pull then reports a file that yields nothing.
    if (info_.frames <= 0 && exactLength_) return *error = path + ": no audio in the file", false;
    if (Truncated()) {
      *error = path + ": truncated (the file ends before the audio its header declares)";
      return false;
    }
    SetInput(info_.samplerate, info_.channels);
    return Init(info_.samplerate, error);
  }

  // -1 stands for an unknown length, and Sequence::Seconds passes it on for the whole sequence.
  double Seconds() const override {
    return info_.frames > 0 ? static_cast<double>(info_.frames) / info_.samplerate : -1;
  }

 protected:
  // One call decodes up to `max` frames, not samples: with two channels and max 1000 the buffer
  // holds 2000 floats and at most 1000 mono values come out.
  long Pull(float* mono, size_t max) override {
    const size_t channels = static_cast<size_t>(info_.channels);
    buffer_.resize(max * channels);
    const sf_count_t got = sf_readf_float(file_, buffer_.data(), static_cast<sf_count_t>(max));
    const int err = sf_error(file_);
    // An error counts only when a read yields no frames, so frames decoded ahead of a damaged spot
    // are still handed on.
    if (got <= 0 && err != SF_ERR_NO_ERROR)
      return Fail(ErrorKind::kFile, path_ + ": " + Reason(sf_strerror(file_)));
    if (got <= 0) {
      // A decoder may stop early without an error. With 44100 frames declared and 20000 read, this
      // turns the quiet end into a failure; estimated lengths cannot be held to that.
      if (exactLength_ && read_ < info_.frames)
        return Fail(ErrorKind::kFile, path_ + ": truncated (" + std::to_string(read_) + " of " +
                                          std::to_string(info_.frames) + " frames)");
      if (read_ == 0) return Fail(ErrorKind::kFile, path_ + ": no audio could be decoded");
      return 0;
    }
    read_ += got;
    for (sf_count_t i = 0; i < got; ++i) {
      // The mean cannot exceed the loudest channel, so the downmix adds no clipping: 0.25 and 0.5
      // give 0.375, while 0.5 and -0.5 cancel to 0.
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += buffer_[static_cast<size_t>(i) * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
    return static_cast<long>(got);
  }

 private:
  // libsndfile takes a file it does not recognise as MP3 by its name alone,
  // and libmpg123 then prints its resync notes on stderr: a file named so
  // must start with an ID3 tag or an MPEG frame header.
  static bool LooksLikeMpegIfNamedSo(const std::string& path) {
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext != "mp1" && ext != "mp2" && ext != "mp3" && ext != "mpeg" && ext != "mpg" &&
        ext != "m1a" && ext != "m2a")
      return true;
    unsigned char head[4] = {0, 0, 0, 0};
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return true;  // sf_open reports why
    const size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (n >= 3 && head[0] == 'I' && head[1] == 'D' && head[2] == '3') return true;
    // A frame header opens with eleven set bits: all of the first byte and the top three of the
    // second. FF FB passes, FF 1B does not, and a file of fewer than two bytes fails.
    return n >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0;
  }

  // libsndfile plays what is there of a WAV or AIFF file cut short; its log
  // tells the declared audio chunk size from what the file holds.
  bool Truncated() {
    // One byte less than the buffer is offered to libsndfile, so the last zero stays and the text
    // is terminated even when the log fills it.
    std::vector<char> log(16384, '\0');
    sf_command(file_, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
    const std::string text(log.data());
    for (const char* chunk : {"data : ", "SSND : "}) {
      const size_t at = text.find(chunk);
      if (at == std::string::npos) continue;
      // Both numbers must parse for a cut to be seen. "data : 88200 (should be 19956)" gives 88200
      // > 19956 and returns true; a line with just the size makes sscanf return 1 and is passed
      // over. A declared size with all 32 bits set is not taken as a cut.
      unsigned long long declared = 0, actual = 0;
      if (sscanf(text.c_str() + at + strlen(chunk), "%llu (should be %llu)", &declared, &actual) ==
              2 &&
          declared > actual && declared != 0xFFFFFFFFULL)
        return true;
    }
    return false;
  }

  // Turns libsndfile's wording into the reason shown after the path. Text that matches no pattern
  // is returned as it is, and a null pointer becomes "unreadable".
  static std::string Reason(const char* text) {
    std::string s = text ? text : "unreadable";
    if (s.find("lost sync") != std::string::npos || s.find("unexpected end") != std::string::npos)
      return "truncated or corrupt (" + s + ")";
    if (s.find("Format not recognised") != std::string::npos ||
        s.find("not recognised") != std::string::npos)
      return "not an audio file of a supported format";
    return s;
  }

  std::string path_;
  SNDFILE* file_ = nullptr;
  SF_INFO info_;
  bool exactLength_ = true;
  // Frames decoded so far, in the same unit as info_.frames, so that Pull can compare the two at
  // the end.
  sf_count_t read_ = 0;
  std::vector<float> buffer_;
};

// Interleaved samples in memory.
class MemorySource : public ConvertingSource {
 public:
  // At least one channel is assumed, as the count is a divisor below. A constructor cannot return
  // an error, so a failed Init is kept through Fail and Pull answers -1 from then on.
  MemorySource(std::vector<int16_t> samples, int rate, int channels)
      : samples_(std::move(samples)), rate_(rate), channels_(std::max(1, channels)) {
    std::string error;
    if (!Init(rate_, &error)) Fail(ErrorKind::kFile, error);
  }
  double Seconds() const override {
    return static_cast<double>(samples_.size() / static_cast<size_t>(channels_)) / rate_;
  }

 protected:
  long Pull(float* mono, size_t max) override {
    if (errorKind() != ErrorKind::kNone) return -1;
    const size_t ch = static_cast<size_t>(channels_);
    // The integer division leaves out an incomplete last frame: five stereo samples make two
    // frames.
    const size_t frames = std::min(max, samples_.size() / ch - at_);
    for (size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (size_t c = 0; c < ch; ++c) sum += samples_[(at_ + i) * ch + c];
      // Scaling and averaging happen in one division: stereo 16384 and 0 give 16384 / 65536 =
      // 0.25.
      mono[i] = sum / (32768.0f * static_cast<float>(ch));
    }
    at_ += frames;
    return static_cast<long>(frames);
  }

 private:
  std::vector<int16_t> samples_;
  int rate_;
  int channels_;
  size_t at_ = 0;
};

// Generated audio at the stream rate: silence or a sine.
class ToneSource : public Source {
 public:
  // A negative length becomes zero samples, so the first Read already reports the end.
  ToneSource(double hz, double seconds, double amplitude)
      : hz_(hz), amplitude_(amplitude),
        total_(static_cast<size_t>(std::llround(std::max(0.0, seconds) * kStreamRate))) {}
  long Read(int16_t* out, size_t max) override {
    const size_t n = std::min(max, total_ - at_);
    // The phase comes from at_, which runs on across calls, so a tone has no jump where one block
    // ends and the next begins. Amplitudes up to 1 stay within int16_t.
    for (size_t i = 0; i < n; ++i, ++at_)
      out[i] = amplitude_ == 0 ? 0
                               : static_cast<int16_t>(std::lrint(
                                     32767.0 * amplitude_ *
                                     std::sin(2 * M_PI * hz_ * static_cast<double>(at_) /
                                              kStreamRate)));
    return static_cast<long>(n);
  }
  double Seconds() const override { return static_cast<double>(total_) / kStreamRate; }

 private:
  double hz_, amplitude_;
  size_t total_;
  size_t at_ = 0;
};

}  // namespace

std::unique_ptr<Source> OpenFile(const std::string& path, std::string* error, ErrorKind* kind) {
  std::unique_ptr<FileSource> f(new FileSource);
  // The kind is set to a failure first and cleared after Open succeeds, so an early return needs
  // no handling of its own.
  if (kind) *kind = ErrorKind::kFile;
  if (!f->Open(path, error)) return nullptr;
  if (kind) *kind = ErrorKind::kNone;
  return std::unique_ptr<Source>(f.release());
}

std::unique_ptr<Source> Silence(double seconds) {
  return std::unique_ptr<Source>(new ToneSource(0, seconds, 0));
}

std::unique_ptr<Source> Tone(double hz, double seconds, double amplitude) {
  return std::unique_ptr<Source>(new ToneSource(hz, seconds, amplitude));
}

// The result is not null even for a rate the converter refuses; the caller learns of that from the
// source's error.
std::unique_ptr<Source> FromSamples(std::vector<int16_t> samples, int rate, int channels) {
  return std::unique_ptr<Source>(new MemorySource(std::move(samples), rate, channels));
}

// ---------------------------------------------------------------------------

void Sequence::Add(std::unique_ptr<Source> element) {
  // A null element is dropped and so adds no gap either.
  if (element) elements_.push_back(std::move(element));
}

double Sequence::Seconds() const {
  double total = 0;
  for (const auto& e : elements_) {
    const double s = e->Seconds();
    if (s < 0) return -1;
    total += s;
  }
  // Gaps lie between elements: three elements with a gap of 0.25 s add 0.5 s.
  if (elements_.size() > 1) total += gap_ * static_cast<double>(elements_.size() - 1);
  return total;
}

// Fills the block across element borders, so a short count means that the sequence is over. A gap
// longer than the block carries on in the next call through gapLeft_.
long Sequence::Read(int16_t* out, size_t max) {
  size_t filled = 0;
  while (filled < max && current_ < elements_.size()) {
    if (gapLeft_ > 0) {
      const size_t n = std::min(gapLeft_, max - filled);
      std::fill(out + filled, out + filled + n, int16_t(0));
      filled += n;
      gapLeft_ -= n;
      continue;
    }
    const long n = elements_[current_]->Read(out + filled, max - filled);
    if (n < 0) return Fail(elements_[current_]->errorKind(), elements_[current_]->error());
    // The loop condition leaves room for at least one sample, so 0 can be read as the end of the
    // element. No gap is set after the last one.
    if (n == 0) {
      if (++current_ < elements_.size())
        gapLeft_ = static_cast<size_t>(std::llround(gap_ * kStreamRate));
      continue;
    }
    filled += static_cast<size_t>(n);
  }
  return static_cast<long>(filled);
}

// ---------------------------------------------------------------------------

bool WavWriter::Open(const std::string& path, int rate, int channels, std::string* error) {
  // Reopening finishes the previous recording first; its handle would be lost otherwise.
  Close();
  SF_INFO info;
  memset(&info, 0, sizeof info);
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  // The header stays valid while the file grows, so a killed writer leaves
  // a readable recording.
  sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  file_ = f;
  channels_ = channels;
  samples_ = 0;
  failed_ = false;
  return true;
}

// `count` is in samples over all channels: 600 samples in stereo are 300 frames. After a short
// write failed_ stays set, so later calls return false as well.
bool WavWriter::Write(const int16_t* samples, size_t count) {
  if (!file_ || count == 0) return file_ != nullptr;
  const sf_count_t wrote =
      sf_write_short(static_cast<SNDFILE*>(file_), samples, static_cast<sf_count_t>(count));
  if (wrote != static_cast<sf_count_t>(count)) failed_ = true;
  samples_ += static_cast<size_t>(std::max<sf_count_t>(0, wrote));
  return !failed_;
}

// May be called again: file_ is cleared even when sf_close fails, and a repeated call returns the
// same verdict.
bool WavWriter::Close() {
  if (!file_) return !failed_;
  const int rc = sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  if (rc != 0) failed_ = true;
  return !failed_;
}

double PeakDb(const int16_t* samples, size_t count) {
  int peak = 0;
  // The widening to int comes before abs because 32768 does not fit int16_t. Silence and an empty
  // block leave the peak at 0, whose logarithm is not finite, hence the fixed -96 below.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  if (peak == 0) return -96;
  return std::max(-96.0, 20 * std::log10(peak / 32768.0));
}

std::string MeterText(double db, int width) {
  const double clamped = std::min(0.0, std::max(-60.0, db));
  // The bar spans -60 to 0 dB: -30 at width 10 gives 30 / 60 * 10 = 5 marks. The printed number is
  // not held to that span, so -70 shows an empty bar beside -70.0.
  const int marks = static_cast<int>(std::lround((clamped + 60) / 60 * width));
  std::string s = "[" + std::string(static_cast<size_t>(marks), '#') +
                  std::string(static_cast<size_t>(width - marks), '.') + "]";
  char text[16];
  snprintf(text, sizeof text, " %5.1f dB", db <= -96 ? -96.0 : db);
  return s + text;
}

}  // namespace orvaaudio
