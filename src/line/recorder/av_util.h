// What the recorder's FFmpeg writers share (h264_file, packet_copy): an
// error code as text, and the deleters that let std::unique_ptr own
// FFmpeg's objects. Private to the recorder.
//
// Threads: any; nothing here keeps state. Nothing throws.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace recorder::av {

// FFmpeg's text for an error code.
inline std::string Error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
// An output file's context: its file closed, then the context freed.
struct FormatContextFree {
  void operator()(AVFormatContext* f) const {
    if (f->pb != nullptr) {
      avio_closep(&f->pb);
    }
    avformat_free_context(f);
  }
};
// An opened input's context.
struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictionaryFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace recorder::av
