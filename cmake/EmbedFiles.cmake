# Writes a C++ source that holds files as byte arrays, at build time:
#   cmake -DOUTPUT=<file.cpp> -DNAME=<function> -DFILES=<a;b;...> -P EmbedFiles.cmake
# The source defines `const std::vector<EmbeddedFile>& NAME()` (the struct
# from setuptool/PageFiles.h): each file's name (without its folder) and its
# bytes.
set(_out "// Written by cmake/EmbedFiles.cmake at build time: do not edit.\n")
string(APPEND _out "#include \"setuptool/PageFiles.h\"\n\nnamespace Gateway::SetupTool {\n\nnamespace {\n\n")
set(_index 0)
set(_entries "")
foreach(_file ${FILES})
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _length)
  math(EXPR _size "${_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
  get_filename_component(_name ${_file} NAME)
  string(APPEND _out "const unsigned char kFile${_index}[] = {\n${_bytes}0x00};\n\n")
  string(APPEND _entries "        {\"${_name}\", std::string(reinterpret_cast<const char*>(kFile${_index}), ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _out "} // namespace\n\nconst std::vector<EmbeddedFile>& ${NAME}()\n{\n")
string(APPEND _out "    static const std::vector<EmbeddedFile> files = {\n${_entries}    };\n    return files;\n}\n\n")
string(APPEND _out "} // namespace Gateway::SetupTool\n")
file(WRITE ${OUTPUT}.tmp "${_out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
