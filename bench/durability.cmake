# The cost of durable commits: a counted chicken and a closed batch.
add_executable(durability_bench ${CMAKE_CURRENT_LIST_DIR}/durability_bench.cc)
target_link_libraries(durability_bench PRIVATE batchstore benchmark::benchmark)
korvel_target_options(durability_bench)
