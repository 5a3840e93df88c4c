#pragma once

// A thin wrapper over one libavcodec context, for the tests and benchmarks
// that compare with ffmpeg.

#include <string.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace peers {

// One ffmpeg codec context, mono 16-bit at the given rate.
class FfmpegCodec {
 public:
  FfmpegCodec(AVCodecID id, bool encoder, int rate = 44100) {
    const AVCodec* c = encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    if (!c) return;
    ctx_ = avcodec_alloc_context3(c);
    ctx_->sample_rate = rate;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    if (encoder) ctx_->bit_rate = rate * 4;
    if (avcodec_open2(ctx_, c, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~FfmpegCodec() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  int frameSize() const { return ctx_->frame_size; }

  // Decodes packets of packetBytes; returns the samples.
  std::vector<short> Decode(const std::vector<uint8_t>& data, size_t packetBytes) {
    std::vector<short> out;
    for (size_t off = 0; off < data.size(); off += packetBytes) {
      const size_t n = std::min(packetBytes, data.size() - off);
      av_new_packet(pkt_, static_cast<int>(n));
      memcpy(pkt_->data, data.data() + off, n);
      if (avcodec_send_packet(ctx_, pkt_) < 0) return {};
      av_packet_unref(pkt_);
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const short* s = reinterpret_cast<const short*>(frame_->data[0]);
        out.insert(out.end(), s, s + frame_->nb_samples);
      }
    }
    return out;
  }

  // Encodes samples in frames of frameSize (or of all samples for codecs
  // without a fixed frame size); returns the bytes.
  std::vector<uint8_t> Encode(const std::vector<short>& pcm) {
    std::vector<uint8_t> out;
    const size_t fs = ctx_->frame_size > 0 ? static_cast<size_t>(ctx_->frame_size) : pcm.size();
    for (size_t off = 0; off + fs <= pcm.size(); off += fs) {
      frame_->nb_samples = static_cast<int>(fs);
      frame_->format = ctx_->sample_fmt;
      av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
      frame_->sample_rate = ctx_->sample_rate;
      if (av_frame_get_buffer(frame_, 0) < 0) return {};
      memcpy(frame_->data[0], pcm.data() + off, fs * 2);
      if (avcodec_send_frame(ctx_, frame_) < 0) return {};
      av_frame_unref(frame_);
      while (avcodec_receive_packet(ctx_, pkt_) == 0) {
        out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
        av_packet_unref(pkt_);
      }
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

}  // namespace peers
