# Benchmarks of the batch store: a chicken crossing with a growing open batch
# (state file rewrite and timer restart included) and the display total.
add_executable(batchstore_bench ${CMAKE_CURRENT_LIST_DIR}/batchstore_bench.cc)
target_link_libraries(batchstore_bench PRIVATE batchstore benchmark::benchmark)
korvel_target_options(batchstore_bench)
