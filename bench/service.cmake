# Helpers of the service benchmark (bench/service_bench.sh):
#   decode_only      reads a video with cv::VideoCapture and nothing else, the
#                    input limit the frame loop is compared with;
#   counter_stages   the counter built from the same sources with stage timers
#                    (KORVEL_STAGE_TIMERS): it runs exactly like the service and
#                    prints at exit, to standard error, the frame loop's time per
#                    frame in each stage.
add_executable(decode_only ${CMAKE_CURRENT_LIST_DIR}/decode_only.cc)
target_link_libraries(decode_only PRIVATE opencv::core opencv::videoio)
korvel_target_options(decode_only)

set(counter_dir ${PROJECT_SOURCE_DIR}/src/counter)
add_executable(counter_stages
  ${counter_dir}/main.cc ${counter_dir}/pipeline.cc ${counter_dir}/line_counter.cc
  ${counter_dir}/tracking_check.cc
  ${counter_dir}/console.cc ${counter_dir}/stage_timers.cc
  ${CMAKE_CURRENT_LIST_DIR}/stage_hooks.cc)
target_compile_definitions(counter_stages PRIVATE KORVEL_STAGE_TIMERS KORVEL_VERSION="${PROJECT_VERSION}")
target_link_libraries(counter_stages PRIVATE
  counter_io batchstore bytetrack kalman yolo drawing status web config common opencv::imgproc)
# The letterbox and the model run are timed where the detector calls them.
target_link_options(counter_stages PRIVATE
  "LINKER:--wrap=_ZN4yolo13letterboxIntoERKN2cv3MatEiRKNS_17LetterboxGeometryERNS_16LetterboxBuffersE"
  "LINKER:--wrap=_ZN4rknn7Context12InferenceRGBESt4spanIKhLm18446744073709551615EE")
korvel_target_options(counter_stages)
