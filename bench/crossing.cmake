# The tracking check's share of the frame loop: its bookkeeping for the
# chickens of one frame.
add_executable(crossing_bench ${CMAKE_CURRENT_LIST_DIR}/crossing_bench.cc)
target_link_libraries(crossing_bench PRIVATE counter benchmark::benchmark)
korvel_target_options(crossing_bench)
