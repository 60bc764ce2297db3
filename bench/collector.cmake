# The plant's collector under load: simulated boards through a real mosquitto
# into a real PostgreSQL (a program of its own, not Google Benchmark: it
# reports events stored per second, publish-to-commit latency and memory).
if(TARGET korvel-plant AND TARGET test_support_postgres)
  add_executable(collector_bench ${CMAKE_CURRENT_LIST_DIR}/collector_bench.cc)
  target_link_libraries(collector_bench PRIVATE test_support_postgres test_support_process
                        test_support_port common PkgConfig::Mosquitto Threads::Threads GTest::gtest)
  target_compile_definitions(collector_bench PRIVATE
    KORVEL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(collector_bench korvel-plant)
  korvel_target_options(collector_bench)
endif()

# The plant's books under faults with delivery confirmed by the plant: the
# boards' own store and publisher, three collectors, kills of collectors
# and the broker (a program of its own: it prints the fault table).
if(TARGET korvel-plant AND TARGET test_support_postgres AND TARGET mqtt)
  add_executable(plant_faults_bench ${CMAKE_CURRENT_LIST_DIR}/plant_faults_bench.cc)
  target_link_libraries(plant_faults_bench PRIVATE mqtt batchstore sqlite test_support_postgres
                        test_support_broker test_support_process test_support_port
                        test_support_common common Threads::Threads GTest::gtest)
  target_compile_definitions(plant_faults_bench PRIVATE
    KORVEL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(plant_faults_bench korvel-plant)
  korvel_target_options(plant_faults_bench)
endif()
