# Helpers of the service benchmark (bench/service_bench.sh):
#   decode_only      reads a video with cv::VideoCapture and nothing else, the
#                    input limit the frame loop is compared with;
#   counter_stages   the counter built from the same sources with stage timers
#                    (KORVEL_STAGE_TIMERS): it runs exactly like the service and
#                    prints at exit, to standard error, the frame loop's time per
#                    frame in each stage.
add_executable(decode_only ${CMAKE_CURRENT_LIST_DIR}/decode_only.cc
                           ${PROJECT_SOURCE_DIR}/src/line/service/usable_cores.cc)
target_include_directories(decode_only PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(decode_only PRIVATE opencv::core opencv::videoio)
korvel_target_options(decode_only)

# counter_stages compiles the sources of the frame loop and of the service
# again, with the timers on; it links what they link.
set(stage_sources ${PROJECT_SOURCE_DIR}/src/line/service/main.cc)
set(stage_libs "")
foreach(timed IN ITEMS pipeline service)
  if(NOT TARGET ${timed})
    continue()
  endif()
  get_target_property(timed_dir ${timed} SOURCE_DIR)
  get_target_property(timed_sources ${timed} SOURCES)
  get_target_property(timed_libs ${timed} LINK_LIBRARIES)
  foreach(file IN LISTS timed_sources)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${timed_dir} NORMALIZE)
    list(APPEND stage_sources ${file})
  endforeach()
  list(APPEND stage_libs ${timed_libs})
endforeach()
# main.cc runs `counter tune` and `counter check-source` too.
list(APPEND stage_libs tuning checksource)
list(REMOVE_ITEM stage_libs pipeline service)
list(REMOVE_DUPLICATES stage_libs)
add_executable(counter_stages ${stage_sources} ${CMAKE_CURRENT_LIST_DIR}/stage_hooks.cc)
target_include_directories(counter_stages PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(counter_stages PRIVATE KORVEL_STAGE_TIMERS KORVEL_VERSION="${PROJECT_VERSION}")
target_link_libraries(counter_stages PRIVATE ${stage_libs})
# The letterbox and the model run are timed where the detector calls them.
target_link_options(counter_stages PRIVATE
  "LINKER:--wrap=_ZN4yolo13letterboxIntoERKN2cv3MatEiRKNS_17LetterboxGeometryERNS_16LetterboxBuffersE"
  "LINKER:--wrap=_ZN4rknn7Context12InferenceRGBESt4spanIKhLm18446744073709551615EE")
korvel_target_options(counter_stages)
