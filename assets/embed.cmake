# Writes a C++ source that holds one asset file as a byte array and defines its accessor.
# -DINPUT=file -DOUTPUT=file.cpp -DNAME=accessor -DKIND=bytes|text
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line keeps the file readable and the compiler quick.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
if(KIND STREQUAL "text")
  set(type "std::string_view")
  set(value "{reinterpret_cast<const char*>(BYTES), SIZE}")
else()
  set(type "std::span<const std::uint8_t>")
  set(value "{BYTES, SIZE}")
endif()
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${input_name} by assets/embed.cmake.
#include \"assets/assets.hpp\"

namespace zorvan::assets {
namespace {
constexpr std::size_t SIZE = ${size};
// A NUL past the end, so text can also be read as a C string.
alignas(16) const std::uint8_t BYTES[SIZE + 1] = {
${bytes}
0x00};
}  // namespace

${type} ${NAME}() {
    return ${value};
}

}  // namespace zorvan::assets
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
