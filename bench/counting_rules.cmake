# The counting rules for a real camera's picture: the crossing rule per frame
# with and without TRACK_CONFIRM_FRAMES / LINE_MARGIN_PX, on a vertical and a
# slanted line, and the trackers' prediction across dropped frames.
add_executable(counting_rules_bench ${CMAKE_CURRENT_LIST_DIR}/counting_rules_bench.cc)
target_link_libraries(counting_rules_bench PRIVATE counter bytetrack benchmark::benchmark)
korvel_target_options(counting_rules_bench)
