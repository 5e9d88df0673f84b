# Turns every file under UI_DIR into a byte array of a generated C++ source (OUT), with
# its path below UI_DIR and the first 16 hex digits of its SHA-256 (the HTTP entity tag).
# Run as a build step: cmake -DUI_DIR=<dir> -DOUT=<file.cpp> -P embed_files.cmake
file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT files)
set(arrays "")
set(rows "")
set(i 0)
foreach(rel ${files})
  file(READ ${UI_DIR}/${rel} hex HEX)
  file(SHA256 ${UI_DIR}/${rel} sum)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the generated file readable for the compiler's messages.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  string(SUBSTRING ${sum} 0 16 tag)
  string(APPEND arrays "const unsigned char f${i}[] = {\n${bytes}0x00};\n")
  string(APPEND rows "      {\"/${rel}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size}), \"${tag}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from the ui/ folder at build time; do not edit.
#include \"webui/assets.hpp\"

namespace kivo::webui {
namespace {
${arrays}}  // namespace

const std::vector<Asset>& embeddedAssets() {
  static const std::vector<Asset> assets = {
${rows}  };
  return assets;
}

}  // namespace kivo::webui
")
# Rewritten only when changed, so an unchanged UI rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
