# Tracking benchmarks: one ByteTrack update against as many live tracks as
# detections, and the filter's predict/correct and inversion on their own.
add_executable(tracking_bench ${CMAKE_CURRENT_LIST_DIR}/tracking_bench.cc)
target_link_libraries(tracking_bench PRIVATE bytetrack kalman benchmark::benchmark)
korvel_target_options(tracking_bench)
