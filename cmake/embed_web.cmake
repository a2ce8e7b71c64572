# velora_embed_web(TARGET [DIR folder] [FILES urlpath=file ...] [NAMESPACE ns HEADER h])
# Builds the dashboard's page files into TARGET: a generated source holds each file as a
# byte array, regenerated whenever a file changes, so the program needs nothing on disk
# and nothing from the network to serve its page. DIR adds every page file under the
# folder (HTML, scripts and their modules, styles, pictures) at its path below the folder,
# so a new module of the page needs no change here; FILES adds files from elsewhere.
# builtInAssets() is defined in NAMESPACE (velora::app), whose HEADER (app/api_server.h)
# declares it and the Asset it lists.
function(velora_embed_web target)
  cmake_parse_arguments(ARG "" "DIR;NAMESPACE;HEADER" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE velora::app)
    set(ARG_HEADER app/api_server.h)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
  set(deps)
  set(manifest)
  set(entries)
  if(ARG_DIR)
    file(GLOB_RECURSE pageFiles CONFIGURE_DEPENDS RELATIVE ${ARG_DIR}
         ${ARG_DIR}/*.html ${ARG_DIR}/*.js ${ARG_DIR}/*.css ${ARG_DIR}/*.png ${ARG_DIR}/*.svg
         ${ARG_DIR}/*.ico)
    list(SORT pageFiles)
    foreach(rel ${pageFiles})
      list(APPEND entries "/${rel}=${ARG_DIR}/${rel}")
    endforeach()
  endif()
  list(APPEND entries ${ARG_FILES})
  foreach(entry ${entries})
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
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DMANIFEST=${manifest}" -DNS=${ARG_NAMESPACE}
            -DHEADER=${ARG_HEADER} -P ${PROJECT_SOURCE_DIR}/cmake/embed_web_gen.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_web_gen.cmake
    COMMENT "Building the dashboard page into the program"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
