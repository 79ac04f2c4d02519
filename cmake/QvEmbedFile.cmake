# Script mode (cmake -P): writes OUT, a C++ file holding the bytes of IN and their SHA-1 and
# registering them as the resource of FILE_NAME.
if(NOT IN OR NOT OUT OR NOT FILE_NAME)
  message(FATAL_ERROR "QvEmbedFile: IN, OUT and FILE_NAME are required")
endif()
string(TOUPPER ${FILE_NAME} name)
string(REPLACE "." "__" name ${name})
string(MAKE_C_IDENTIFIER ${name} ident)
file(SHA1 ${IN} sha1)
file(READ ${IN} hex HEX)
file(SIZE ${IN} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the file readable and the compiler's lines short.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
if(size EQUAL 0)
  set(bytes "0x00")  # an array may not be empty; size stays 0
endif()
file(WRITE ${OUT}
"// Generated from ${FILE_NAME}; do not edit.
#include \"xpl/epa/epa_resources.h\"

namespace {
const unsigned char kBytes_${ident}[] = {
  ${bytes}
};
const EPA_Resource kResource_${ident}{\"${name}\", kBytes_${ident}, ${size}u, \"${sha1}\"};
struct Register_${ident} {
  Register_${ident}() { EPA_Resources_Add(&kResource_${ident}); }
} g_register_${ident};
}  // namespace
")
