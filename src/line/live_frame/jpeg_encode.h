// The service's one JPEG encoder, for the live frame file and the web page's
// live view: libjpeg-turbo, straight from the frame's BGR rows.
//
// The output is byte for byte what cv::imencode(".jpg", frame) writes with
// its defaults (quality 95, 4:2:0, the accurate integer DCT, standard
// Huffman tables, a JFIF header), or with IMWRITE_JPEG_QUALITY at another
// quality (the live view's 80), at about three quarters of the work:
// OpenCV's encoder first swaps every row from BGR to RGB in a scalar loop
// and hands the rows to libjpeg one at a time, while libjpeg-turbo reads BGR
// itself (JCS_EXT_BGR) and takes the whole image in one call. The encoded
// bytes go into a buffer that the caller keeps from frame to frame.
//
// Threads: any thread; calls share no state. Nothing throws.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace outputs {

// The JPEG quality cv::imencode uses when given no parameters.
inline constexpr int kOpenCVJpegQuality = 95;

// Encodes an 8-bit 3-channel BGR image (any row stride) into `out`,
// replacing its content. False, with `out` unspecified, for an empty image,
// another type, or a libjpeg error.
[[nodiscard]] bool EncodeJpegBGR(const cv::Mat& bgr, std::vector<uint8_t>& out,
                                 int quality = kOpenCVJpegQuality);

}  // namespace outputs
