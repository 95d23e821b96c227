# Writes a C++ source holding every file under TEMPLATE_DIR as a byte array,
# in a table keyed by "tmpl_" + SHA-1 of the file's name (its path relative
# to TEMPLATE_DIR, with "/").
#   cmake -DTEMPLATE_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_templates.cmake
if(NOT TEMPLATE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_templates.cmake needs TEMPLATE_DIR and OUTPUT")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${TEMPLATE_DIR}" "${TEMPLATE_DIR}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${TEMPLATE_DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # 0xAB, per byte, a line break every 32 bytes.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(SHA1 digest "${f}")
  string(REPLACE "\\" "\\\\" cname "${f}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND arrays "// ${cname}\nconst unsigned char k${i}[] = {\n${bytes}0x00};\n")
  string(APPEND entries "    {\"tmpl_${digest}\", \"${cname}\", k${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated from the template folder by cmake/embed_templates.cmake; do not edit.
#include \"jinja/embedded.h\"

namespace {
${arrays}
const tessaro::jinja::EmbeddedTemplate kEntries[] = {
${entries}    {nullptr, nullptr, nullptr, 0},
};
}  // namespace

namespace tessaro::jinja {

EmbeddedTable embedded_templates() { return {kEntries, ${i}}; }

}  // namespace tessaro::jinja
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
