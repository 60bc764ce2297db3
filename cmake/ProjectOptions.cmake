# Build options shared by every target of the project.

option(KORVEL_BUILD_TESTS "Build the unit and end-to-end tests" ON)
# The end-to-end tests run the built service; builds that never run them
# (the sanitizer builds) leave them out.
option(KORVEL_BUILD_E2E_TESTS "Build the end-to-end tests (with KORVEL_BUILD_TESTS)" ON)
option(KORVEL_BUILD_BENCHMARKS "Build the Google Benchmark targets" OFF)
# The libFuzzer harnesses (tests/fuzz) need clang; scripts/fuzz builds them.
option(KORVEL_BUILD_FUZZERS "Build the libFuzzer harnesses (clang only)" OFF)
set(KORVEL_SANITIZE "" CACHE STRING
    "Sanitizers for all targets: empty, 'address,undefined' or 'thread' (scripts/fuzz adds fuzzer-no-link)")

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Every build directory (release, cross, sanitizers, the package's) compiles
# through ccache when it is installed, so that a fresh clone or a second
# build directory with the same flags reuses the objects compiled before
# (the cache lives in the user's home, ~/.cache/ccache). A launcher given on
# the command line wins.
option(KORVEL_CCACHE "Compile through ccache when it is installed" ON)
if(KORVEL_CCACHE)
  find_program(KORVEL_CCACHE_PROGRAM ccache)
  foreach(lang IN ITEMS C CXX)
    if(KORVEL_CCACHE_PROGRAM AND NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${KORVEL_CCACHE_PROGRAM})
    endif()
  endforeach()
endif()

# The same floating-point results on every machine the service runs on: GCC
# contracts a * b + c into one fused multiply-add where the target has one
# (ARM64 always, x86-64 with -march flags that enable FMA), which rounds once
# instead of twice. Tracking, box overlaps, decoding and the crossing rule must
# give a PC's numbers on the board, so the project's own code never contracts.
add_compile_options(-ffp-contract=off)

# Sanitizers apply to every target, libraries and tests alike.
if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=${KORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KORVEL_SANITIZE})
endif()

# korvel_target_options(<target>): the project's warning set for its own code.
function(korvel_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# korvel_add_module(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library named after the module, with includes rooted at src/.
function(korvel_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  korvel_target_options(${name})
endfunction()

# The test binaries labelled "threads", and only they: the ThreadSanitizer
# build makes this target instead of everything.
if(KORVEL_BUILD_TESTS)
  add_custom_target(korvel_threads_tests)
endif()

# korvel_add_test(<name> SOURCES ... LIBS ... [LABEL <label>])
# One GoogleTest binary, its cases discovered by CTest. The label (default "unit") lets a
# sanitizer run pick tests: "threads" marks tests that the ThreadSanitizer run must cover.
# gtest_discover_tests cannot carry a list-valued property, hence one label per binary.
function(korvel_add_test name)
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LABEL STREQUAL "threads")
    add_dependencies(korvel_threads_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} korvel_test_main)
  korvel_target_options(${name})
  # A cross build's tests run through the emulator (CMAKE_CROSSCOMPILING_EMULATOR,
  # which CTest puts before each test); the tests learn it too, to start this
  # build's programs through it (common::testing::EmulatorCommand).
  set(emulator_env "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_words)
    set(emulator_env ENVIRONMENT "KORVEL_TEST_EMULATOR=${emulator_words}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${ARG_LABEL} ${emulator_env}
    DISCOVERY_TIMEOUT 60)
endfunction()
