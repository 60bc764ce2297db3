# ONNX inference on the CPU: Detect with the generated models (tests/onnx) at
# 320 and 640 on 1 and 2 threads, against the stand-in runtime.
if(KORVEL_ONNX_MODELS)
  add_executable(onnx_bench ${CMAKE_CURRENT_LIST_DIR}/onnx_bench.cc)
  target_link_libraries(onnx_bench PRIVATE yolo onnx opencv::imgproc benchmark::benchmark)
  add_dependencies(onnx_bench onnx_models)
  target_compile_definitions(onnx_bench PRIVATE
                             KORVEL_ONNX_MODEL_DIR="${KORVEL_ONNX_MODEL_DIR}"
                             KORVEL_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  korvel_target_options(onnx_bench)
endif()
