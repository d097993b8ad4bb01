# Runs the fuzz targets briefly as one ctest (label "fuzz"), when clang and
# libFuzzer are on the machine.
find_program(VESK_FUZZ_CLANG NAMES clang++-14 clang++)
if(VESK_FUZZ_CLANG)
  add_test(NAME fuzz_parsers COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run 4)
  set_tests_properties(fuzz_parsers PROPERTIES LABELS fuzz TIMEOUT 600
                       ENVIRONMENT "VESK_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz")
endif()
