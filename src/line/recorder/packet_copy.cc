/*
 * Copies a stream's H.264 or H.265 packets into fragmented MP4 files without touching the coded
 * bytes. PacketSource opens the input and fills a caller-owned CopiedPacket, which CopiedFile then
 * rebases to the file's time line and hands to the muxer. CopiedFile::Create reads the stream
 * parameters from the open source and both time origins from the first packet, so a key frame must
 * have been read before a file is made. Packet times stay in the source's ticks until the moment
 * of writing.
 */
#include "line/recorder/packet_copy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "line/recorder/av_util.h"
#include "line/source/stream_source.h"
#include "shared/common/strfmt.h"

namespace recorder {
namespace {

using av::DictionaryFree;
using av::InputClose;
using common::Fail;
using common::Sprintf;

// "key;value|key;value" (OpenCV's form of FFmpeg options) as a dictionary.
AVDictionary* parseOptions(std::string_view text) {
  // Stays null when no pair is usable; otherwise the caller must free it. A pair without a
  // semicolon or with an empty key is skipped, and a repeated key keeps its last value.
  // "a;1|b|c;2;3" gives a=1 and c="2;3", because only the first semicolon splits.
  AVDictionary* options = nullptr;
  while (!text.empty()) {
    const size_t bar = text.find('|');
    const std::string_view pair = text.substr(0, bar);
    const size_t semicolon = pair.find(';');
    if (semicolon != std::string_view::npos && semicolon > 0) {
      av_dict_set(&options, std::string(pair.substr(0, semicolon)).c_str(),
                  std::string(pair.substr(semicolon + 1)).c_str(), 0);
    }
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would never end.
    text = bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
  }
  return options;
}

// Fragments as the encoded segments have them (h264_file.cc).
constexpr const char* kMovFlags = "frag_keyframe+empty_moov+default_base_moof";
constexpr const char* kFragmentMicroseconds = "1000000";

}  // namespace

struct CopiedPacket::Native {
  AVPacket* packet = av_packet_alloc();
  ~Native() { av_packet_free(&packet); }
};

CopiedPacket::CopiedPacket() : native_(std::make_unique<Native>()) {}
CopiedPacket::~CopiedPacket() = default;

// Falls back to the decoding time, so a packet accepted by PacketSource::next() has a usable value
// here even if the demuxer set only one of the two times.
int64_t CopiedPacket::pts() const {
  const AVPacket* p = native_->packet;
  return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
}
int64_t CopiedPacket::dts() const {
  const AVPacket* p = native_->packet;
  return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
}
bool CopiedPacket::key() const { return (native_->packet->flags & AV_PKT_FLAG_KEY) != 0; }
int CopiedPacket::size() const { return native_->packet->size; }
// The bytes belong to the packet and are released when it is passed to PacketSource::next() again.
const uint8_t* CopiedPacket::data() const { return native_->packet->data; }

// A camera that stops sending on the second connection only (while the
// counting one goes on) must not hold the recorder's thread, and through its
// queue the frame loop: an open or a read that waits longer than this fails.
constexpr auto kReadTimeout = std::chrono::seconds(10);

struct PacketSource::Native {
  std::unique_ptr<AVFormatContext, InputClose> input;
  int stream = -1;
  std::chrono::steady_clock::time_point deadline;

  // Sets an absolute deadline, so it must be called before each blocking FFmpeg call; otherwise
  // time spent between calls would count against the next one.
  void arm() { deadline = std::chrono::steady_clock::now() + kReadTimeout; }
  // FFmpeg polls this during blocking I/O, and a nonzero result aborts the call with an error.
  static int interrupted(void* self) {
    return std::chrono::steady_clock::now() > static_cast<Native*>(self)->deadline ? 1 : 0;
  }
};

PacketSource::PacketSource(std::unique_ptr<Native> native) : native_(std::move(native)) {}
PacketSource::~PacketSource() = default;

common::Result<std::unique_ptr<PacketSource>> PacketSource::Open(const std::string& source,
                                                                 const std::string& options) {
  if (source::deviceIndex(source)) {
    return Fail("a capture device has no packets to copy", common::ErrorKind::kInvalid);
  }
  auto native = std::make_unique<Native>();
  AVFormatContext* input = avformat_alloc_context();
  if (input == nullptr) {
    return Fail("demuxer: out of memory");
  }
  // The context is allocated by hand so that the callback is in place before the open, which can
  // itself block. The pointer stays valid when the unique_ptr is moved into the PacketSource,
  // since the Native object does not move.
  input->interrupt_callback = AVIOInterruptCB{&Native::interrupted, native.get()};
  native->arm();
  AVDictionary* dict = parseOptions(options);
  int rc = avformat_open_input(&input, source.c_str(), nullptr, &dict);
  // The open removes the options it used from the dictionary; what is left is freed here, on
  // failure too.
  std::unique_ptr<AVDictionary, DictionaryFree> unused(dict);
  if (rc < 0) {
    return Fail("open " + source::redactCredentials(source) + ": " + av::Error(rc));
  }
  // Ownership is taken only now because avformat_open_input frees the context itself when it
  // fails.
  native->input.reset(input);
  native->arm();
  rc = avformat_find_stream_info(input, nullptr);
  if (rc < 0) {
    return Fail("read stream info: " + av::Error(rc));
  }
  rc = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (rc < 0) {
    return Fail("no video stream", common::ErrorKind::kInvalid);
  }
  native->stream = rc;
  const AVCodecParameters* par = input->streams[rc]->codecpar;
  if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) {
    return Fail(
        Sprintf("the video is %s, neither H.264 nor H.265", avcodec_get_name(par->codec_id)),
        common::ErrorKind::kInvalid);
  }
  // Packets of the other streams (audio, data) are not read at all.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != native->stream) {
      input->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  return std::unique_ptr<PacketSource>(new PacketSource(std::move(native)));
}

common::Result<bool> PacketSource::next(CopiedPacket& packet) {
  AVPacket* p = packet.native_->packet;
  while (true) {
    // Drops the previous packet's data before the read overwrites the fields. At the end of the
    // source the packet is therefore left blank.
    av_packet_unref(p);
    native_->arm();
    const int rc = av_read_frame(native_->input.get(), p);
    if (rc == AVERROR_EOF) {
      return false;
    }
    if (rc < 0) {
      return Fail("read: " + av::Error(rc));
    }
    // A packet with neither time is skipped, as it could not be placed in a file.
    if (p->stream_index == native_->stream &&
        (p->pts != AV_NOPTS_VALUE || p->dts != AV_NOPTS_VALUE)) {
      return true;
    }
  }
}

double PacketSource::timeBase() const {
  return av_q2d(native_->input->streams[native_->stream]->time_base);
}

int64_t PacketSource::startTicks() const {
  const int64_t start = native_->input->streams[native_->stream]->start_time;
  return start != AV_NOPTS_VALUE ? start : 0;
}

int64_t PacketSource::startRealtimeMicros() const {
  const int64_t t = native_->input->start_time_realtime;
  return t != AV_NOPTS_VALUE && t > 0 ? t : 0;
}

const char* PacketSource::codecName() const {
  return avcodec_get_name(native_->input->streams[native_->stream]->codecpar->codec_id);
}

// Prefers the average rate and uses r_frame_rate only when the average is unset.
double PacketSource::frameRate() const {
  const AVStream* s = native_->input->streams[native_->stream];
  const AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
  return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
}

struct CopiedFile::Native {
  std::unique_ptr<AVFormatContext, av::FormatContextFree> format;
  AVStream* stream = nullptr;  // owned by format
  // Kept apart from the stream's own time base, which the muxer may change while writing the
  // header.
  AVRational sourceTimeBase{1, 1};
  bool headerWritten = false;
};

CopiedFile::CopiedFile(std::unique_ptr<Native> native, int64_t firstPts, int64_t origin,
                       int64_t dtsOrigin, double timeBase)
    : native_(std::move(native)),
      firstPts_(firstPts),
      origin_(origin),
      dtsOrigin_(dtsOrigin),
      timeBase_(timeBase) {}

CopiedFile::~CopiedFile() { (void)finish(); }

common::Result<std::unique_ptr<CopiedFile>> CopiedFile::Create(const std::string& path,
                                                               const PacketSource& source,
                                                               const CopiedPacket& first,
                                                               double startSeconds) {
  const AVStream* in = source.native_->input->streams[source.native_->stream];
  auto native = std::make_unique<Native>();
  native->sourceTimeBase = in->time_base;
  AVFormatContext* format = nullptr;
  int rc = avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
  if (rc < 0 || format == nullptr) {
    return Fail("mp4 muxer: " + av::Error(rc));
  }
  native->format.reset(format);
  native->stream = avformat_new_stream(format, nullptr);
  if (native->stream == nullptr) {
    return Fail("mp4 stream: out of memory");
  }
  rc = avcodec_parameters_copy(native->stream->codecpar, in->codecpar);
  if (rc < 0) {
    return Fail("stream parameters: " + av::Error(rc));
  }
  const bool hevc = in->codecpar->codec_id == AV_CODEC_ID_HEVC;
  // Replaces the tag copied from the source, which belongs to the source's container.
  native->stream->codecpar->codec_tag =
      hevc ? MKTAG('h', 'v', 'c', '1') : MKTAG('a', 'v', 'c', '1');
  native->stream->time_base = in->time_base;
  native->stream->avg_frame_rate = in->avg_frame_rate;
  rc = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    return Fail("create file: " + av::Error(rc));
  }
  format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  AVDictionary* muxOptions = nullptr;
  av_dict_set(&muxOptions, "movflags", kMovFlags, 0);
  av_dict_set(&muxOptions, "frag_duration", kFragmentMicroseconds, 0);
  rc = avformat_write_header(format, &muxOptions);
  std::unique_ptr<AVDictionary, DictionaryFree> unusedMux(muxOptions);
  if (rc < 0) {
    return Fail("write file header: " + av::Error(rc));
  }
  native->headerWritten = true;
  // The first key frame shown at startSeconds, unless the camera's reorder
  // delay needs more room before it.
  const double tb = av_q2d(in->time_base);
  // With a 1/90000 time base and startSeconds 0.133, wanted is 11970. For a first packet with pts
  // 9000 and dts 3000 the delay is 6000, so origin is 9000 - 11970 = -2970 and the frame is shown
  // at tick 11970. With startSeconds 0 the delay wins: origin is 3000 and the frame is shown at
  // tick 6000.
  const int64_t wanted = tb > 0 ? std::llround(std::max(0.0, startSeconds) / tb) : 0;
  const int64_t delay = std::max<int64_t>(0, first.pts() - first.dts());
  const int64_t origin = first.pts() - std::max(wanted, delay);
  return std::unique_ptr<CopiedFile>(
      new CopiedFile(std::move(native), first.pts(), origin, first.dts(), tb));
}

double CopiedFile::offsetSeconds(int64_t pts) const {
  return static_cast<double>(pts - origin_) * timeBase_;
}

common::Status CopiedFile::write(const CopiedPacket& packet) {
  if (finished_) {
    return Fail("segment already finished");
  }
  AVPacket* p = packet.native_->packet;
  // Decoding starts at 0 (a fragmented MP4 whose index is written first has
  // no room for an edit list, so its muxer would move any other start to 0);
  // presentation at the first key frame's startSeconds, as composition
  // offsets, which a copied stream's own reordering never makes negative.
  const int64_t dts = packet.dts() - dtsOrigin_;
  // Decoding times must rise strictly, so a repeated packet is refused as well. lastDts_ starts at
  // INT64_MIN, which lets the first packet through at 0. The check precedes any change to the
  // packet.
  if (dts < 0 || dts <= lastDts_) {
    return Fail("packet decoded before the segment's start", common::ErrorKind::kInvalid);
  }
  // The packet keeps its bytes; only its times and stream change, and are
  // given back afterwards for the caller.
  const int64_t pts = p->pts, savedDts = p->dts, duration = p->duration;
  const int index = p->stream_index;
  const int64_t pos = p->pos;
  // The order matters: pts() and dts() fall back on each other's field, so dts was computed before
  // p->pts changes, and pts is read before p->dts does.
  p->pts = packet.pts() - origin_;
  p->dts = dts;
  p->stream_index = native_->stream->index;
  p->pos = -1;
  av_packet_rescale_ts(p, native_->sourceTimeBase, native_->stream->time_base);
  // av_write_frame leaves the packet's data with the caller, unlike av_interleaved_write_frame,
  // which would take the reference. With a single stream there is nothing to interleave.
  const int rc = av_write_frame(native_->format.get(), p);
  // Restored before rc is checked, so the caller gets its packet back after a failed write too and
  // can write it to another file.
  p->pts = pts;
  p->dts = savedDts;
  p->duration = duration;
  p->stream_index = index;
  p->pos = pos;
  if (rc < 0) {
    return Fail("write: " + av::Error(rc));
  }
  lastDts_ = dts;
  ++packets_;
  return {};
}

// Gives 0 once finish() has closed the file, because closing clears pb.
int64_t CopiedFile::bytes() const {
  AVIOContext* pb = native_->format->pb;
  return pb != nullptr ? avio_tell(pb) : 0;
}

common::Status CopiedFile::finish() {
  if (finished_) {
    return {};
  }
  // Set before the work, so a later call, such as the destructor's, returns success at once and
  // never writes a second trailer.
  finished_ = true;
  common::Status status;
  // The trailer is valid only after a successful header, and it must come before the close because
  // it is written through pb.
  if (native_->headerWritten) {
    const int rc = av_write_trailer(native_->format.get());
    if (rc < 0) {
      status = Fail("finish file: " + av::Error(rc));
    }
  }
  AVFormatContext* format = native_->format.get();
  if (format->pb != nullptr) {
    const int rc = avio_closep(&format->pb);
    // A close error is reported only if the trailer succeeded, so the earlier cause is kept.
    if (rc < 0 && status) {
      status = Fail("close file: " + av::Error(rc));
    }
  }
  return status;
}

}  // namespace recorder
