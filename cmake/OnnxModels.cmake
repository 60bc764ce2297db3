# The ONNX models that the tests, the demo and the benchmarks run are written
# at build time by tests/onnx/*.py with python3-onnx (tests/onnx/CMakeLists.txt
# lists them). KORVEL_ONNX_MODELS tells the folders that use them whether
# they can be made; KORVEL_ONNX_MODEL_DIR is where they land. Debian's
# python3 (/usr/bin) has the onnx module; another python3 first on PATH may not.
set(KORVEL_ONNX_MODEL_DIR ${CMAKE_BINARY_DIR}/models)
set(KORVEL_ONNX_MODELS OFF)
if(KORVEL_BUILD_TESTS OR KORVEL_BUILD_BENCHMARKS)
  find_program(KORVEL_ONNX_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(KORVEL_ONNX_PYTHON)
    execute_process(COMMAND ${KORVEL_ONNX_PYTHON} -c "import onnx, numpy"
                    RESULT_VARIABLE onnx_import OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(KORVEL_ONNX_PYTHON AND onnx_import EQUAL 0)
    set(KORVEL_ONNX_MODELS ON)
  else()
    message(WARNING "python3-onnx is missing: the ONNX tests, demo model and benchmark are not "
                    "built (scripts/setup installs it)")
  endif()
endif()
