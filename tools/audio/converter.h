// Internal: the rate conversion and the sources built on it.
#pragma once

#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio.h"

namespace orvaaudio {

// Mono float from any rate to another (44.1 kHz unless told) through libsoxr
// (high quality), block by block; equal rates pass through unchanged.
class Converter {
 public:
  explicit Converter(int inputRate, int outputRate = kStreamRate);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Appends the output for `count` input samples to *out.
  bool Push(const float* in, size_t count, std::vector<float>* out);
  // Appends what the filter still holds at the end of the input.
  bool Flush(std::vector<float>* out);

 private:
  int rate_;
  int outputRate_;
  soxr_t soxr_ = nullptr;
  std::string error_;
};

// A source that pulls mono float at its own rate and hands out stream blocks.
class ConvertingSource : public Source {
 public:
  long Read(int16_t* out, size_t max) override;

 protected:
  // Sets the input rate; call once before the first Read. False when the
  // converter cannot be made (its reason in *error).
  bool Init(int inputRate, std::string* error);
  // Up to `max` samples of mono input; 0 at the end, -1 after Fail().
  virtual long Pull(float* mono, size_t max) = 0;

 private:
  std::unique_ptr<Converter> converter_;
  std::vector<float> pending_;
  size_t pendingAt_ = 0;
  bool ended_ = false;
};

int16_t ToInt16(float v);

}  // namespace orvaaudio
