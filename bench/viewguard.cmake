# The view guard: the cost of one check at 720p and 1080p, of a frame
# between checks, and the delay from a camera disturbance to the state.
add_executable(viewguard_bench ${CMAKE_CURRENT_LIST_DIR}/viewguard_bench.cc)
target_link_libraries(viewguard_bench PRIVATE viewguard conveyor_scene benchmark::benchmark)
korvel_target_options(viewguard_bench)
