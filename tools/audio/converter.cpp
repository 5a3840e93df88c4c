#include "converter.h"

#include <algorithm>
#include <cmath>

namespace orvaaudio {

Converter::Converter(int inputRate, int outputRate) : rate_(inputRate), outputRate_(outputRate) {
  if (rate_ <= 0 || outputRate_ <= 0) {
    error_ = "bad sample rate " + std::to_string(rate_ <= 0 ? rate_ : outputRate_);
    return;
  }
  if (rate_ == outputRate_) return;
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_ = soxr_create(rate_, outputRate_, 1, &err, &io, &quality, &runtime);
  if (err) {
    error_ = std::string("rate conversion: ") + err;
    soxr_ = nullptr;
  }
}

Converter::~Converter() {
  if (soxr_) soxr_delete(soxr_);
}

bool Converter::Push(const float* in, size_t count, std::vector<float>* out) {
  if (!ok()) return false;
  if (!soxr_) {
    out->insert(out->end(), in, in + count);
    return true;
  }
  size_t done = 0;
  while (done < count || count == 0) {
    const size_t room = (count - done) * static_cast<size_t>(outputRate_) / static_cast<size_t>(rate_) + 64;
    const size_t base = out->size();
    out->resize(base + room);
    size_t used = 0, produced = 0;
    soxr_error_t err = soxr_process(soxr_, count ? in + done : nullptr, count - done, &used,
                                    out->data() + base, room, &produced);
    out->resize(base + produced);
    if (err) {
      error_ = std::string("rate conversion: ") + err;
      return false;
    }
    done += used;
    if (count == 0) {
      if (produced == 0) break;
    } else if (used == 0 && produced == 0) {
      break;
    }
  }
  return true;
}

bool Converter::Flush(std::vector<float>* out) { return Push(nullptr, 0, out); }

int16_t ToInt16(float v) {
  const float scaled = v * 32768.0f;
  if (!(scaled > -32768.0f)) return -32768;  // also NaN
  if (scaled >= 32767.0f) return 32767;
  return static_cast<int16_t>(std::lrint(scaled));
}

bool ConvertingSource::Init(int inputRate, std::string* error) {
  converter_.reset(new Converter(inputRate));
  if (converter_->ok()) return true;
  *error = converter_->error();
  return false;
}

long ConvertingSource::Read(int16_t* out, size_t max) {
  std::vector<float> chunk(4096);
  while (pending_.size() - pendingAt_ < max && !ended_) {
    if (pendingAt_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pendingAt_));
      pendingAt_ = 0;
    }
    const long n = Pull(chunk.data(), chunk.size());
    if (n < 0) return -1;
    bool ok;
    if (n == 0) {
      ended_ = true;
      ok = converter_->Flush(&pending_);
    } else {
      ok = converter_->Push(chunk.data(), static_cast<size_t>(n), &pending_);
    }
    if (!ok) return Fail(ErrorKind::kFile, converter_->error());
  }
  const size_t n = std::min(max, pending_.size() - pendingAt_);
  for (size_t i = 0; i < n; ++i) out[i] = ToInt16(pending_[pendingAt_ + i]);
  pendingAt_ += n;
  return static_cast<long>(n);
}

}  // namespace orvaaudio

namespace orvaaudio {

Resampler::Resampler(int inputRate, int outputRate)
    : impl_(new Converter(inputRate, outputRate)) {}
Resampler::~Resampler() = default;
bool Resampler::ok() const { return impl_->ok(); }

bool Resampler::Process(const int16_t* in, size_t count, std::vector<int16_t>* out) {
  std::vector<float> f(count), converted;
  for (size_t i = 0; i < count; ++i) f[i] = in[i] / 32768.0f;
  if (!(count ? impl_->Push(f.data(), count, &converted) : impl_->Flush(&converted))) return false;
  for (float v : converted) out->push_back(ToInt16(v));
  return true;
}

bool Resampler::Flush(std::vector<int16_t>* out) { return Process(nullptr, 0, out); }

}  // namespace orvaaudio
