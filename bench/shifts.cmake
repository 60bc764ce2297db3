# The shift's figures over a full shift of crossings (not a timed test: it
# prints the time of one read and figures, as the status API pays per poll).
add_executable(shifts_bench ${CMAKE_CURRENT_LIST_DIR}/shifts_bench.cc)
target_link_libraries(shifts_bench PRIVATE shifts batchstore sqlite)
korvel_target_options(shifts_bench)
