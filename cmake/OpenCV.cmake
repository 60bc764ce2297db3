# OpenCV from Debian's per-module -dev packages, which ship no CMake package
# file: one imported target per module the service uses (opencv::core, ...).
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(component core imgproc imgcodecs videoio dnn)
  find_library(OPENCV_${component}_LIBRARY NAMES opencv_${component} REQUIRED)
  add_library(opencv::${component} UNKNOWN IMPORTED)
  set_target_properties(opencv::${component} PROPERTIES
    IMPORTED_LOCATION ${OPENCV_${component}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE_DIR})
endforeach()
target_link_libraries(opencv::imgproc INTERFACE opencv::core)
target_link_libraries(opencv::imgcodecs INTERFACE opencv::imgproc)
target_link_libraries(opencv::videoio INTERFACE opencv::imgcodecs)
target_link_libraries(opencv::dnn INTERFACE opencv::imgproc)
