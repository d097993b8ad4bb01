# The event record's FlatBuffers schema is compiled by flatc into the build
# tree; the generated header is included as "varnel/event_generated.h".
set(_varnel_fbs ${CMAKE_SOURCE_DIR}/varnel/src/store/lmdb/event.fbs)
set(_varnel_gen_dir ${CMAKE_BINARY_DIR}/generated/varnel)
set(_varnel_gen ${_varnel_gen_dir}/event_generated.h)
add_custom_command(
  OUTPUT ${_varnel_gen}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_varnel_gen_dir}
  COMMAND ${FLATC} --cpp -o ${_varnel_gen_dir} ${_varnel_fbs}
  DEPENDS ${_varnel_fbs}
  COMMENT "flatc: event record schema")
add_custom_target(varnel_fbs_gen DEPENDS ${_varnel_gen})
add_dependencies(${VESK_TARGET} varnel_fbs_gen)
