# Turns text files into C++ character arrays, so programs carry files that are kept as
# runnable sources. One final line feed is dropped: the written files end without one.
#   cmake -DOUTPUT=<file.inc> -DNAMES=<a;b> -DINPUTS=<file-a;file-b> -P embed_text.cmake
# Each NAME becomes `constexpr char NAME[]` (not NUL-terminated; use sizeof).
set(text "// Generated from the files named below; edit those instead.\n")
foreach(name input IN ZIP_LISTS NAMES INPUTS)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "0a$" "" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(shown "${input}" NAME)
  string(APPEND text "// ${shown}\nconstexpr char ${name}[] = {${bytes}};\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
