# The overlay: the whole status display on 720p and 1080p frames.
add_executable(drawing_bench ${CMAKE_CURRENT_LIST_DIR}/drawing_bench.cc)
target_link_libraries(drawing_bench PRIVATE drawing benchmark::benchmark)
korvel_target_options(drawing_bench)
