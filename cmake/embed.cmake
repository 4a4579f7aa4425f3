# Writes a C++ source that holds files as byte arrays, for programs that
# serve them from memory. Run as a script:
#   cmake -DOUTPUT=file.cpp -DNAMESPACE=ns -DFILES="name1=path1|name2=path2" -P embed.cmake
# Each NAME becomes `extern const char NAME[]` and `NAME_size` in NAMESPACE.
set(_code "// Generated at build time from the files named below; not to be edited.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" _entries "${FILES}")
foreach(_entry ${_entries})
  string(REPLACE "=" ";" _pair "${_entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _path)
  file(READ "${_path}" _hex HEX)
  file(SIZE "${_path}" _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " _bytes "${_bytes}")
  get_filename_component(_file "${_path}" NAME)
  string(APPEND _code "\n// ${_file}\nextern const char ${_name}[] = {\n    ${_bytes}'\\0'};\nextern const std::size_t ${_name}_size = ${_size};\n")
endforeach()
string(APPEND _code "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${_code}")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
