# Writes a C++ file holding the bytes of IN as `std::string_view NS::VAR()`.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "#include <string_view>\nnamespace ${NS} {\nnamespace {\nconst unsigned char data[] = {\n${bytes}0};\n}\nstd::string_view ${VAR}() { return std::string_view(reinterpret_cast<const char*>(data), ${n}); }\n}\n")
