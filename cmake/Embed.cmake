# ostrell_embed(target name file...) compiles files under data/ into the
# program as a read-only set: gen/<name>.h declares
#   std::optional<std::string_view> <name>(std::string_view path);
#   std::vector<std::string_view> <name>_list(std::string_view dir);  // names in the folder, sorted
function(ostrell_embed target name)
  set(out_cpp ${CMAKE_BINARY_DIR}/gen/${name}.cpp)
  set(out_h ${CMAKE_BINARY_DIR}/gen/${name}.h)
  set(deps)
  foreach(f ${ARGN})
    list(APPEND deps ${CMAKE_SOURCE_DIR}/data/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h}
            -DROOT=${CMAKE_SOURCE_DIR}/data "-DFILES=${ARGN}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()
