# The source revision reported by vesk_build_info, fixed when the build is
# configured; a tree without git history reports forty zeros.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE vesk_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE vesk_commit_rc)
if(NOT vesk_commit_rc EQUAL 0 OR NOT vesk_commit MATCHES "^[0-9a-f]+$")
  set(vesk_commit "0000000000000000000000000000000000000000")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/metrics/build_info.cpp
                            PROPERTIES COMPILE_DEFINITIONS "VESK_BUILD_COMMIT=\"${vesk_commit}\"")
