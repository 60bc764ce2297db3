# Run by CTest after the discovered tests of this folder are defined: gives
# each of them the labels "unit" and "threads".
foreach(test IN LISTS batchstore_test_TESTS batchstore_threads_test_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS "unit;threads")
endforeach()
