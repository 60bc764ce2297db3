# Detection benchmarks: the whole Detect on 720p and 1080p frames, and its
# parts (letterbox, model run through the runner, decoding with suppression).
# The model is the colour-marker demo model unless KORVEL_BENCH_MODEL names
# another (on the board: a compiled model for the NPU).
add_executable(detection_bench ${CMAKE_CURRENT_LIST_DIR}/detection_bench.cc)
target_link_libraries(detection_bench PRIVATE yolo rknn opencv::imgproc benchmark::benchmark)
target_compile_definitions(detection_bench PRIVATE
                           KORVEL_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
korvel_target_options(detection_bench)
