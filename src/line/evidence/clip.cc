#include "line/evidence/clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace evidence {
namespace {

constexpr int kIOBufferBytes = 64 * 1024;
constexpr const char* kMovFlags = "frag_keyframe+empty_moov+default_base_moof";

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

common::Error fail(const std::string& what, int code) {
  return common::Error{what + ": " + avError(code)};
}

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// The output: an MP4 muxer writing through a custom I/O context into the sink.
class Output {
 public:
  explicit Output(const ClipSink& sink) : sink_(sink) {}
  ~Output() {
    if (ctx_ != nullptr) {
      if (ctx_->pb != nullptr) {
        av_freep(&ctx_->pb->buffer);
        avio_context_free(&ctx_->pb);
      }
      avformat_free_context(ctx_);
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Creates the muxer with one video stream like `in` and writes the header.
  common::Status open(const AVStream& in) {
    if (int rc = avformat_alloc_output_context2(&ctx_, nullptr, "mp4", nullptr); rc < 0) {
      return std::unexpected(fail("clip muxer", rc));
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferBytes));
    if (buffer == nullptr) {
      return std::unexpected(common::Error{"clip muxer: out of memory"});
    }
    ctx_->pb =
        avio_alloc_context(buffer, kIOBufferBytes, 1, this, nullptr, &Output::write, nullptr);
    if (ctx_->pb == nullptr) {
      av_free(buffer);
      return std::unexpected(common::Error{"clip muxer: out of memory"});
    }
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    stream_ = avformat_new_stream(ctx_, nullptr);
    if (stream_ == nullptr) {
      return std::unexpected(common::Error{"clip muxer: out of memory"});
    }
    if (int rc = avcodec_parameters_copy(stream_->codecpar, in.codecpar); rc < 0) {
      return std::unexpected(fail("clip stream", rc));
    }
    stream_->codecpar->codec_tag = 0;  // let the muxer pick "avc1"
    stream_->time_base = in.time_base;
    stream_->avg_frame_rate = in.avg_frame_rate;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", kMovFlags, 0);
    const int rc = avformat_write_header(ctx_, &options);
    av_dict_free(&options);
    if (rc < 0) {
      return std::unexpected(sinkStopped_ ? common::Error{"clip: the receiver went away"}
                                          : fail("clip header", rc));
    }
    return {};
  }

  [[nodiscard]] bool isOpen() const { return stream_ != nullptr; }
  [[nodiscard]] const AVStream& stream() const { return *stream_; }

  common::Status writePacket(AVPacket* packet) {
    packet->stream_index = stream_->index;
    if (int rc = av_interleaved_write_frame(ctx_, packet); rc < 0) {
      return std::unexpected(sinkStopped_ ? common::Error{"clip: the receiver went away"}
                                          : fail("clip write", rc));
    }
    return {};
  }

  common::Status finish() {
    if (int rc = av_write_trailer(ctx_); rc < 0) {
      return std::unexpected(fail("clip trailer", rc));
    }
    avio_flush(ctx_->pb);
    if (sinkStopped_) {
      return std::unexpected(common::Error{"clip: the receiver went away"});
    }
    return {};
  }

 private:
  static int write(void* opaque, uint8_t* data, int size) {  // FFmpeg 5 API: not const
    auto* self = static_cast<Output*>(opaque);
    if (self->sinkStopped_ || !self->sink_(data, static_cast<size_t>(size))) {
      self->sinkStopped_ = true;
      return AVERROR(EPIPE);
    }
    return size;
  }

  const ClipSink& sink_;
  AVFormatContext* ctx_ = nullptr;
  AVStream* stream_ = nullptr;  // owned by ctx_
  bool sinkStopped_ = false;
};

// True when the two streams' video can share one track.
bool sameVideo(const AVCodecParameters& a, const AVCodecParameters& b) {
  return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
         a.extradata_size == b.extradata_size &&
         (a.extradata_size == 0 ||
          std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) == 0);
}

common::Result<Input> openInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
    return std::unexpected(fail("open " + path, rc));
  }
  Input input(raw);
  if (int rc = avformat_find_stream_info(raw, nullptr); rc < 0) {
    return std::unexpected(fail("read " + path, rc));
  }
  return input;
}

// The span of a part in its input's time base `tb`: from `from` up to `to`
// (INT64_MAX when the part runs to the file's end).
struct PartSpan {
  int64_t from = 0;
  int64_t to = INT64_MAX;
};

PartSpan partSpan(const ClipPart& part, AVRational tb) {
  const int64_t from = std::llround(std::max(0.0, part.fromSec) * tb.den / tb.num);
  const int64_t to =
      std::isfinite(part.toSec) ? std::llround(part.toSec * tb.den / tb.num) : INT64_MAX;
  return PartSpan{from, to};
}

// Seeks to the key frame at or before `from`; a file that cannot seek is
// read from its start (the packets before the key frame are skipped).
void seekToKeyFrameBefore(AVFormatContext& in, int videoIndex, int64_t from) {
  if (from > 0 && av_seek_frame(&in, videoIndex, from, AVSEEK_FLAG_BACKWARD) < 0) {
    av_seek_frame(&in, videoIndex, 0, AVSEEK_FLAG_BACKWARD);
  }
}

// Writes one part's packets to the output, moved onto the clip's time line
// from `base` (in the output stream's time base) on.
class PartWriter {
 public:
  PartWriter(AVRational tb, Output& out, int64_t& base, ClipReport& report)
      : tb_(tb), outTb_(out.stream().time_base), out_(out), base_(base), report_(report) {}

  // True once the part's first packet is written.
  [[nodiscard]] bool started() const { return start_.has_value(); }

  // True when a packet shown at `pts` that comes past the part's end in
  // decoding order stays out: only the frames shown before the latest one
  // written still join (B-frames after their reference), so that the clip's
  // frames follow each other without a hole.
  [[nodiscard]] bool leavesOut(int64_t pts) const { return !start_ || pts >= maxPts_; }

  // Before the part begins: keeps the packets from the latest key frame at
  // or before `from` and writes them once decoding reaches `from`. True
  // when `packet` is dealt with (kept, skipped or written); false when the
  // caller is to write it.
  common::Result<bool> takeBeforeStart(AVPacket* packet, int64_t dts, int64_t pts, int64_t from) {
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (key && pts <= from) {
      opening_.clear();  // a later key frame that still precedes the start
    }
    if (opening_.empty() && !key) {
      av_packet_unref(packet);
      return true;  // no key frame yet to decode it from
    }
    if (dts < from || opening_.empty()) {
      Packet kept(av_packet_alloc());
      if (!kept) {
        return std::unexpected(common::Error{"clip: out of memory"});
      }
      av_packet_move_ref(kept.get(), packet);
      opening_.push_back(std::move(kept));
      if (dts < from) {
        return true;
      }
    }
    if (auto r = flushOpening(); !r) {
      return std::unexpected(r.error());
    }
    return packet->size == 0;  // it was the opening key frame itself, now written
  }

  // Writes `p`, its times moved onto the clip's time line.
  common::Status emit(AVPacket* p) {
    if (p->pts != AV_NOPTS_VALUE) {
      maxPts_ = std::max(maxPts_, p->pts);
    }
    if (!start_) {
      start_ = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    }
    const int64_t duration = p->duration > 0 ? p->duration : 0;
    lastEnd_ =
        std::max(lastEnd_, (p->dts != AV_NOPTS_VALUE ? p->dts : p->pts) - *start_ + duration);
    if (p->pts != AV_NOPTS_VALUE) {
      p->pts -= *start_;
    }
    if (p->dts != AV_NOPTS_VALUE) {
      p->dts -= *start_;
    }
    av_packet_rescale_ts(p, tb_, outTb_);
    if (p->pts != AV_NOPTS_VALUE) {
      p->pts += base_;
    }
    if (p->dts != AV_NOPTS_VALUE) {
      p->dts += base_;
    }
    p->pos = -1;
    ++report_.packets;
    return out_.writePacket(p);
  }

  // After the last packet: writes what was kept if the file ended before
  // decoding reached `from`, and moves `base` to the part's end.
  common::Status finish() {
    if (!start_ && !opening_.empty()) {
      if (auto r = flushOpening(); !r) {
        return r;
      }
    }
    if (start_) {
      ++report_.partsWritten;
      base_ += av_rescale_q(lastEnd_, tb_, outTb_);
    }
    return {};
  }

 private:
  common::Status flushOpening() {
    for (Packet& p : opening_) {
      if (auto r = emit(p.get()); !r) {
        return r;
      }
    }
    opening_.clear();
    return {};
  }

  const AVRational tb_;
  const AVRational outTb_;
  Output& out_;
  int64_t& base_;
  ClipReport& report_;
  std::vector<Packet> opening_;   // the packets kept before the part begins
  std::optional<int64_t> start_;  // decoding time of the part's first packet (input base)
  int64_t lastEnd_ = 0;           // end of the part's last packet (input base, from start)
  int64_t maxPts_ = INT64_MIN;    // latest display time written (input base)
};

// Copies one part; `base` is where it starts on the clip's time line (in
// the output stream's time base) and moves to its end.
common::Status copyPart(const ClipPart& part, AVFormatContext& in, int videoIndex, Output& out,
                        int64_t& base, ClipReport& report) {
  const AVRational tb = in.streams[videoIndex]->time_base;
  const PartSpan span = partSpan(part, tb);
  seekToKeyFrameBefore(in, videoIndex, span.from);
  Packet packet(av_packet_alloc());
  if (!packet) {
    return std::unexpected(common::Error{"clip: out of memory"});
  }
  PartWriter writer(tb, out, base, report);
  while (true) {
    const int rc = av_read_frame(&in, packet.get());
    if (rc == AVERROR_EOF) {
      break;
    }
    if (rc < 0) {
      return std::unexpected(fail("read " + part.path, rc));
    }
    if (packet->stream_index != videoIndex) {
      av_packet_unref(packet.get());
      continue;
    }
    const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : dts;
    if (dts > span.to && writer.leavesOut(pts)) {
      av_packet_unref(packet.get());
      break;
    }
    if (!writer.started()) {
      common::Result<bool> taken = writer.takeBeforeStart(packet.get(), dts, pts, span.from);
      if (!taken) {
        return std::unexpected(taken.error());
      }
      if (*taken) {
        continue;
      }
    }
    auto r = writer.emit(packet.get());
    av_packet_unref(packet.get());
    if (!r) {
      return r;
    }
  }
  return writer.finish();
}

}  // namespace

common::Result<ClipReport> WriteClip(const std::vector<ClipPart>& parts, const ClipSink& sink) {
  av_log_set_level(AV_LOG_PANIC);
  if (parts.empty()) {
    return std::unexpected(common::Error{"clip: nothing recorded in that time"});
  }
  ClipReport report;
  Output out(sink);
  int64_t base = 0;
  for (const ClipPart& part : parts) {
    common::Result<Input> in = openInput(part.path);
    if (!in) {
      if (!out.isOpen()) {
        return std::unexpected(in.error());
      }
      report.cutShort = true;  // a later part that went missing: the clip ends here
      break;
    }
    const int videoIndex = av_find_best_stream(in->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
      return std::unexpected(common::Error{"clip: " + part.path + " holds no video"});
    }
    const AVStream& stream = *(*in)->streams[videoIndex];
    if (!out.isOpen()) {
      if (auto r = out.open(stream); !r) {
        return std::unexpected(r.error());
      }
    } else if (!sameVideo(*out.stream().codecpar, *stream.codecpar)) {
      report.cutShort = true;
      break;
    }
    if (auto r = copyPart(part, **in, videoIndex, out, base, report); !r) {
      return std::unexpected(r.error());
    }
  }
  if (report.packets == 0) {
    return std::unexpected(common::Error{"clip: nothing recorded in that time"});
  }
  if (auto r = out.finish(); !r) {
    return std::unexpected(r.error());
  }
  report.durationSec = static_cast<double>(base) * av_q2d(out.stream().time_base);
  return report;
}

}  // namespace evidence
