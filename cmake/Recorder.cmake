# The recorder's libraries from Debian's -dev packages: FFmpeg's encoders and
# MP4 muxer (libavcodec, libavformat, libavutil, through pkg-config) as
# ffmpeg::encode, libyuv (no pkg-config file) as libyuv::libyuv, and
# libjpeg-turbo for the live frame as PkgConfig::KORVEL_JPEG.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KORVEL_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_library(ffmpeg::encode INTERFACE IMPORTED)
target_link_libraries(ffmpeg::encode INTERFACE PkgConfig::KORVEL_FFMPEG)

find_path(LIBYUV_INCLUDE_DIR libyuv/convert.h REQUIRED)
find_library(LIBYUV_LIBRARY NAMES yuv REQUIRED)
add_library(libyuv::libyuv UNKNOWN IMPORTED)
set_target_properties(libyuv::libyuv PROPERTIES
  IMPORTED_LOCATION ${LIBYUV_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})

pkg_check_modules(KORVEL_JPEG REQUIRED IMPORTED_TARGET libjpeg)
