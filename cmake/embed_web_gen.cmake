# Script mode: writes OUT, a C++ source defining NS::builtInAssets() (declared in HEADER)
# from MANIFEST, "urlpath=file|urlpath=file…". Run by velora_embed_web at build time.
string(REPLACE "|" ";" entries "${MANIFEST}")
set(body "")
set(table "")
set(i 0)
foreach(entry ${entries})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 urlpath)
  list(GET parts 1 file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing (the chart library comes from npm): run scripts/setup")
  endif()
  get_filename_component(ext ${file} EXT)
  string(REGEX MATCH "[^.]+$" ext "${ext}")
  if(ext STREQUAL "html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL "js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL "css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL "png")
    set(type "image/png")
  elseif(ext STREQUAL "svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL "ico")
    set(type "image/x-icon")
  else()
    message(FATAL_ERROR "${file}: no content type for .${ext}")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Short lines keep compilers and editors happy.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND table "      {\"${urlpath}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from the page files; do not edit.
#include \"${HEADER}\"

namespace ${NS} {
namespace {
${body}}  // namespace

const std::vector<Asset>& builtInAssets() {
  static const std::vector<Asset> files = {
${table}  };
  return files;
}

}  // namespace ${NS}
")
file(RENAME ${OUT}.tmp ${OUT})
