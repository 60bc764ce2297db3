#include "line/recorder/h264_file.h"

#include <libyuv/convert.h>
#include <strings.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "line/recorder/av_util.h"
#include "shared/common/strfmt.h"

namespace recorder {
namespace {

using av::CodecContextFree;
using av::DictionaryFree;
using av::FormatContextFree;
using av::FrameFree;
using av::PacketFree;
using common::Fail;
using common::Sprintf;

// Fragments start at every key frame and at least once a second, so a file
// cut off loses no more than about a second; the moov box at the front
// carries no samples and each fragment's offsets count from its own moof
// (what MSE players and browsers expect).
constexpr const char* kMovFlags = "frag_keyframe+empty_moov+default_base_moof";
constexpr const char* kFragmentMicroseconds = "1000000";

constexpr const char* kEncoderThreadName = "rec-encoder";

const AVCodec* findH264Encoder(const std::string& name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO || codec->id != AV_CODEC_ID_H264) {
    return nullptr;
  }
  return codec;
}

// FFmpeg's own messages (libx264's statistics, an encoder's complaint about
// its options on every segment and the like) stay off the service's
// console: every failure the recorder meets comes back as an error value and
// is reported in the service's own line. Only what ends the process remains
// (AV_LOG_PANIC, as the capture side has it). Asking for FFmpeg's messages
// (OPENCV_FFMPEG_LOGLEVEL other than the service's own 0, which the capture
// side applies) keeps FFmpeg's level as it was set.
bool ffmpegLogAskedFor() {
  const char* level = std::getenv("OPENCV_FFMPEG_LOGLEVEL");
  return level != nullptr && std::string_view(level) != "0";
}

void quietFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!ffmpegLogAskedFor()) {
      av_log_set_level(AV_LOG_PANIC);
    }
  });
}

// Runs `open` with the calling thread named `name`: threads that the
// encoder starts inside it take that name, so top -H and ps show the
// encoder's threads apart from the thread that opened it.
template <typename F>
int withThreadName(const char* name, F open) {
  char previous[16] = {};
  const bool named = prctl(PR_GET_NAME, previous, 0, 0, 0) == 0;
  if (named) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
  }
  const int rc = open();
  if (named) {
    prctl(PR_SET_NAME, previous, 0, 0, 0);
  }
  return rc;
}

// True when the encoder takes 8-bit 4:2:0 frames (an encoder that lists no
// formats is tried as it is).
bool takesYuv420(const AVCodec* codec) {
  if (codec->pix_fmts == nullptr) {
    return true;
  }
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_YUV420P) {
      return true;
    }
  }
  return false;
}

bool hasOption(AVCodecContext* ctx, const char* name) {
  return ctx->priv_data != nullptr &&
         av_opt_find(ctx->priv_data, name, nullptr, 0, AV_OPT_SEARCH_CHILDREN) != nullptr;
}

}  // namespace

struct H264File::Native {
  std::unique_ptr<AVFormatContext, FormatContextFree> format;
  std::unique_ptr<AVCodecContext, CodecContextFree> codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  AVStream* stream = nullptr;  // owned by format
  bool headerWritten = false;
  int64_t reorderDelay = 0;  // frames the encoder decodes ahead of showing them
  int fps = 0;
};

std::vector<std::string> h264Encoders() {
  std::vector<std::string> names;
  void* it = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&it)) {
    if (av_codec_is_encoder(codec) != 0 && codec->type == AVMEDIA_TYPE_VIDEO &&
        codec->id == AV_CODEC_ID_H264) {
      names.emplace_back(codec->name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isH264Encoder(const std::string& name) { return findH264Encoder(name) != nullptr; }

namespace {

// True when `codec` opens on a small 4:2:0 frame with `preset` ("" for the
// encoder's own default).
bool opensWithPreset(const AVCodec* codec, const std::string& preset) {
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
  if (ctx == nullptr) {
    return false;
  }
  ctx->width = 64;
  ctx->height = 64;
  ctx->time_base = AVRational{1, 1};
  ctx->framerate = AVRational{1, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  AVDictionary* options = nullptr;
  if (!preset.empty()) {
    av_dict_set(&options, "preset", preset.c_str(), 0);
  }
  const int rc = avcodec_open2(ctx.get(), codec, &options);
  std::unique_ptr<AVDictionary, DictionaryFree> unused(options);
  return rc >= 0;
}

// libx264's presets, by name or number (0: ultrafast), in any case. libx264
// checks a preset before any log setting of FFmpeg applies and prints its
// complaint on standard error itself, so its presets are known here rather
// than tried.
bool isX264Preset(const std::string& preset) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "ultrafast", "superfast", "veryfast", "faster",   "fast",
      "medium",    "slow",      "slower",   "veryslow", "placebo"};
  if (preset.size() == 1 && preset[0] >= '0' && preset[0] <= '9') {
    return true;
  }
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view name) {
    return name.size() == preset.size() &&
           strncasecmp(name.data(), preset.data(), name.size()) == 0;
  });
}

}  // namespace

bool takesPreset(const EncoderSettings& settings) {
  quietFFmpegLog();
  const AVCodec* codec = findH264Encoder(settings.encoder);
  if (codec == nullptr || settings.preset.empty()) {
    return true;
  }
  if (std::string_view(codec->name).starts_with("libx264")) {
    return isX264Preset(settings.preset);
  }
  std::unique_ptr<AVCodecContext, CodecContextFree> probe(avcodec_alloc_context3(codec));
  if (probe == nullptr || !hasOption(probe.get(), "preset")) {
    return true;
  }
  return opensWithPreset(codec, settings.preset) || !opensWithPreset(codec, "");
}

H264File::H264File(std::unique_ptr<Native> native) : native_(std::move(native)) {}

H264File::~H264File() { (void)finish(); }

namespace {

// Step 1 of Create: an encoder for H.264 by the name asked for, and sizes it
// can take.
common::Result<const AVCodec*> findEncoderFor(const EncoderSettings& settings, int width,
                                              int height, int fps) {
  const AVCodec* codec = findH264Encoder(settings.encoder);
  if (codec == nullptr) {
    return Fail(Sprintf("no H.264 encoder named \"%s\"", settings.encoder.c_str()));
  }
  if (!takesYuv420(codec)) {
    return Fail(Sprintf("encoder %s does not take yuv420p frames", settings.encoder.c_str()));
  }
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || fps <= 0) {
    return Fail(Sprintf("cannot encode %dx%d at %d fps in 4:2:0", width, height, fps),
                common::ErrorKind::kInvalid);
  }
  return codec;
}

// Step 3 of Create: opens the encoder with its own defaults (libx264's
// threads "auto" and key frame interval, as the ffmpeg tool has them) and our
// settings.
common::Status openEncoder(AVCodecContext* ctx, const AVCodec* codec, const AVFormatContext* format,
                           int width, int height, int fps, const EncoderSettings& settings) {
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = AVRational{1, fps};
  ctx->framerate = AVRational{fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  if (format->oformat->flags & AVFMT_GLOBALHEADER) {
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  AVDictionary* options = nullptr;
  if (hasOption(ctx, "preset") && !settings.preset.empty()) {
    av_dict_set(&options, "preset", settings.preset.c_str(), 0);
  }
  if (hasOption(ctx, "crf")) {
    av_dict_set(&options, "crf", std::to_string(settings.crf).c_str(), 0);
  } else {
    ctx->bit_rate = settings.bitrateKbps * 1000;
  }
  const int rc =
      withThreadName(kEncoderThreadName, [&] { return avcodec_open2(ctx, codec, &options); });
  std::unique_ptr<AVDictionary, DictionaryFree> unused(options);
  if (rc < 0) {
    return Fail(Sprintf("open encoder %s (preset %s): %s", settings.encoder.c_str(),
                        settings.preset.c_str(), av::Error(rc).c_str()));
  }
  return {};
}

// Step 4 of Create, first half: the file's one video stream, like the
// encoder's output.
common::Result<AVStream*> addVideoStream(AVFormatContext* format, const AVCodecContext* ctx) {
  AVStream* stream = avformat_new_stream(format, nullptr);
  if (stream == nullptr) {
    return Fail("mp4 stream: out of memory");
  }
  stream->time_base = ctx->time_base;
  stream->avg_frame_rate = ctx->framerate;
  const int rc = avcodec_parameters_from_context(stream->codecpar, ctx);
  if (rc < 0) {
    return Fail("stream parameters: " + av::Error(rc));
  }
  stream->codecpar->codec_tag = MKTAG('a', 'v', 'c', '1');
  return stream;
}

// Step 4 of Create, second half: creates the file and writes its header.
common::Status createFile(AVFormatContext* format, const std::string& path) {
  int rc = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    return Fail("create file: " + av::Error(rc));
  }
  // Each fragment goes to the file as soon as it is complete.
  format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  // The first packet's decoding time becomes 0: the encoder's first
  // decoding time is minus its reorder delay, so every frame is shown at
  // its index plus that delay.
  format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;
  AVDictionary* muxOptions = nullptr;
  av_dict_set(&muxOptions, "movflags", kMovFlags, 0);
  av_dict_set(&muxOptions, "frag_duration", kFragmentMicroseconds, 0);
  rc = avformat_write_header(format, &muxOptions);
  std::unique_ptr<AVDictionary, DictionaryFree> unusedMux(muxOptions);
  if (rc < 0) {
    return Fail("write file header: " + av::Error(rc));
  }
  return {};
}

// Step 5 of Create: gives `frame` a buffer in the encoder's format.
common::Status allocateFrameBuffer(AVFrame* frame, AVPixelFormat format, int width, int height) {
  frame->format = format;
  frame->width = width;
  frame->height = height;
  const int rc = av_frame_get_buffer(frame, 0);
  if (rc < 0) {
    return Fail("frame buffer: " + av::Error(rc));
  }
  return {};
}

}  // namespace

common::Result<std::unique_ptr<H264File>> H264File::Create(const std::string& path, int width,
                                                           int height, int fps,
                                                           const EncoderSettings& settings) {
  quietFFmpegLog();
  // Step 1: an encoder for H.264 by the name asked for, and sizes it can take.
  const common::Result<const AVCodec*> codec = findEncoderFor(settings, width, height, fps);
  if (!codec) {
    return std::unexpected(codec.error());
  }

  // Step 2: the container.
  auto native = std::make_unique<Native>();
  AVFormatContext* format = nullptr;
  const int rc = avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
  if (rc < 0 || format == nullptr) {
    return Fail("mp4 muxer: " + av::Error(rc));
  }
  native->format.reset(format);

  // Step 3: the encoder.
  native->codec.reset(avcodec_alloc_context3(*codec));
  AVCodecContext* ctx = native->codec.get();
  if (ctx == nullptr) {
    return Fail("encoder context: out of memory");
  }
  if (auto opened = openEncoder(ctx, *codec, format, width, height, fps, settings); !opened) {
    return std::unexpected(opened.error());
  }

  // libx264 declares its B-frame delay here; the file's first decoding
  // time is 0 (make_zero in createFile), so its first frame is shown that
  // many frame times later.
  native->reorderDelay = std::max(0, ctx->has_b_frames);
  native->fps = fps;

  // Step 4: the stream and the file.
  common::Result<AVStream*> stream = addVideoStream(format, ctx);
  if (!stream) {
    return std::unexpected(stream.error());
  }
  native->stream = *stream;
  if (auto created = createFile(format, path); !created) {
    return std::unexpected(created.error());
  }
  native->headerWritten = true;

  // Step 5: one frame buffer in the encoder's format, reused for every frame.
  native->frame.reset(av_frame_alloc());
  native->packet.reset(av_packet_alloc());
  if (!native->frame || !native->packet) {
    return Fail("frame buffer: out of memory");
  }
  if (auto allocated = allocateFrameBuffer(native->frame.get(), ctx->pix_fmt, width, height);
      !allocated) {
    return std::unexpected(allocated.error());
  }
  return std::unique_ptr<H264File>(new H264File(std::move(native)));
}

common::Status H264File::write(const cv::Mat& bgr) {
  if (finished_) {
    return Fail("segment already finished");
  }
  AVCodecContext* ctx = native_->codec.get();
  if (bgr.type() != CV_8UC3 || bgr.cols != ctx->width || bgr.rows != ctx->height) {
    return Fail(Sprintf("frame %dx%d does not fit the segment's %dx%d", bgr.cols, bgr.rows,
                        ctx->width, ctx->height),
                common::ErrorKind::kInvalid);
  }
  // An encoder may still hold the buffer of the frame before.
  AVFrame* frame = native_->frame.get();
  int rc = av_frame_make_writable(frame);
  if (rc < 0) {
    return Fail("frame buffer: " + av::Error(rc));
  }
  // libyuv's "RGB24" is B, G, R in memory: OpenCV's BGR.
  libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), frame->data[0], frame->linesize[0],
                      frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2],
                      bgr.cols, bgr.rows);
  frame->pts = frames_;
  rc = avcodec_send_frame(ctx, frame);
  if (rc < 0) {
    return Fail("encode: " + av::Error(rc));
  }
  ++frames_;
  return drain();
}

// Moves every packet the encoder has ready into the file.
common::Status H264File::drain() {
  AVCodecContext* ctx = native_->codec.get();
  AVPacket* packet = native_->packet.get();
  while (true) {
    int rc = avcodec_receive_packet(ctx, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
      return {};
    }
    if (rc < 0) {
      return Fail("encode: " + av::Error(rc));
    }
    av_packet_rescale_ts(packet, ctx->time_base, native_->stream->time_base);
    packet->stream_index = native_->stream->index;
    rc = av_write_frame(native_->format.get(), packet);
    av_packet_unref(packet);
    if (rc < 0) {
      return Fail("write: " + av::Error(rc));
    }
  }
}

double H264File::startSeconds() const {
  return native_->fps > 0
             ? static_cast<double>(native_->reorderDelay) / static_cast<double>(native_->fps)
             : 0;
}

int64_t H264File::bytes() const {
  AVIOContext* pb = native_->format->pb;
  return pb != nullptr ? avio_tell(pb) : 0;
}

common::Status H264File::finish() {
  if (finished_) {
    return {};
  }
  finished_ = true;
  common::Status status;
  // Step 1: the frames still in the encoder.
  int rc = avcodec_send_frame(native_->codec.get(), nullptr);
  if (rc < 0 && rc != AVERROR_EOF) {
    status = Fail("flush encoder: " + av::Error(rc));
  } else if (auto drained = drain(); !drained) {
    status = drained;
  }
  // Step 2: the last fragment and the fragment index.
  if (native_->headerWritten) {
    rc = av_write_trailer(native_->format.get());
    if (rc < 0 && status) {
      status = Fail("finish file: " + av::Error(rc));
    }
  }
  // Step 3: close the file and stop the encoder's threads.
  AVFormatContext* format = native_->format.get();
  if (format->pb != nullptr) {
    rc = avio_closep(&format->pb);
    if (rc < 0 && status) {
      status = Fail("close file: " + av::Error(rc));
    }
  }
  native_->codec.reset();
  native_->frame.reset();
  return status;
}

}  // namespace recorder
