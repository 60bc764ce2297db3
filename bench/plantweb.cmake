# The plant page over a year of a large plant in a throw-away PostgreSQL
# (not a timed test: it prints the answer times of the pages).
if(TARGET test_support_postgres)
  add_executable(plantweb_bench ${CMAKE_CURRENT_LIST_DIR}/plantweb_bench.cc)
  target_link_libraries(plantweb_bench PRIVATE plantweb plantstore postgres test_support_postgres
                        test_support_http)
  korvel_target_options(plantweb_bench)
endif()
