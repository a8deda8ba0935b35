# cmake -DINPUT=<icon.ico> -DOUTPUT=<file.cpp> -P embed_icon.cmake
# Writes the icon file's bytes as the definition of config::program_icon_file().
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _length)
if(_length EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n    " _bytes "${_bytes}")
file(WRITE ${OUTPUT}.part
     "// Generated from icons/icon.ico. Do not edit.\n"
     "#include \"config/window_icon.hpp\"\n\n"
     "namespace config {\n\nnamespace {\nconstexpr std::uint8_t kIcon[] = {\n    ${_bytes}\n};\n} // namespace\n\n"
     "std::span<const std::uint8_t> program_icon_file() { return kIcon; }\n\n} // namespace config\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
