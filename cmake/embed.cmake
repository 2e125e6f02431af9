# cmake -DINPUT=file -DOUTPUT=header -DNAME=symbol -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "#pragma once\n#include <string_view>\ninline constexpr char ${NAME}_bytes[] = {${bytes} 0};\ninline constexpr std::string_view ${NAME}{${NAME}_bytes, ${size}};\n")
