# velora_embed_web(TARGET FILES urlpath=file ...)
# Builds the dashboard's page files into TARGET: a generated source holds each file as a
# byte array, regenerated whenever a file changes, so the program needs nothing on disk
# and nothing from the network to serve its page.
function(velora_embed_web target)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
  set(deps)
  set(manifest)
  foreach(entry ${ARG_FILES})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 1 file)
    if(EXISTS ${file})
      list(APPEND deps ${file})
    endif()
    list(APPEND manifest "${entry}")
  endforeach()
  string(REPLACE ";" "|" manifest "${manifest}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DMANIFEST=${manifest}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_web_gen.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_web_gen.cmake
    COMMENT "Building the dashboard page into the program"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
