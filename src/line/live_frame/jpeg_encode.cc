#include "line/live_frame/jpeg_encode.h"

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <new>

namespace outputs {
namespace {

// libjpeg reports errors through error_exit, which by default ends the
// process; this one jumps back to the encoding call instead.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf escape;
};

extern "C" void jumpOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->escape, 1);
}

extern "C" void silentMessage(j_common_ptr) {}

// A destination that writes into the caller's vector, growing it as
// needed; its capacity stays for the next frame.
struct VectorDestination {
  jpeg_destination_mgr base;
  std::vector<uint8_t>* out;
};

constexpr size_t kFirstBufferBytes = 256 * 1024;

extern "C" void initVector(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  std::vector<uint8_t>& out = *dest->out;
  out.resize(std::max(out.capacity(), kFirstBufferBytes));
  dest->base.next_output_byte = out.data();
  dest->base.free_in_buffer = out.size();
}

extern "C" boolean growVector(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  std::vector<uint8_t>& out = *dest->out;
  const size_t used = out.size();
  bool grown = true;
  try {
    out.resize(used * 2);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) {
    // Out of memory: back to compress() through libjpeg's error path, from
    // a frame whose locals need no destructor.
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->base.next_output_byte = out.data() + used;
  dest->base.free_in_buffer = out.size() - used;
  return TRUE;
}

extern "C" void finishVector(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->base.free_in_buffer);
}

// The encoding itself, with only trivially destructible locals between
// setjmp and the calls that may jump (as longjmp requires).
bool compress(const cv::Mat& bgr, int quality, VectorDestination& dest) {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jumpOnError;
  errors.base.output_message = silentMessage;
  if (setjmp(errors.escape) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &dest.base;
  cinfo.image_width = static_cast<JDIMENSION>(bgr.cols);
  cinfo.image_height = static_cast<JDIMENSION>(bgr.rows);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  // OpenCV's settings: the library defaults with the quality scaled into
  // baseline tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // The rows in bands, straight from the frame.
  constexpr int kBand = 64;
  JSAMPROW rows[kBand];
  while (cinfo.next_scanline < cinfo.image_height) {
    const int first = static_cast<int>(cinfo.next_scanline);
    const int count = std::min(kBand, bgr.rows - first);
    for (int i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(bgr.ptr<uint8_t>(first + i));
    }
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool EncodeJpegBGR(const cv::Mat& bgr, std::vector<uint8_t>& out, int quality) {
  if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.dims != 2) {
    return false;
  }
  // Room for a typical frame up front, so that growVector (which could only
  // fail by running out of memory) is rarely called.
  out.reserve(static_cast<size_t>(bgr.total()) / 2);
  VectorDestination dest{};
  dest.base.init_destination = initVector;
  dest.base.empty_output_buffer = growVector;
  dest.base.term_destination = finishVector;
  dest.out = &out;
  return compress(bgr, quality, dest);
}

}  // namespace outputs
