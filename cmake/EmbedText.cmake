# Writes a C++ source that holds a text file byte for byte, so that a
# program carries a table it shares with the manual pages without reading
# a file when it runs:
#   cmake -DINPUT=TEXT -DOUTPUT=SOURCE.cpp -DHEADER=NAME.h -DNAME=kName -P EmbedText.cmake
# The source defines `extern const std::string_view NAME;`, as HEADER
# declares it. Every byte is written as a \x escape, in pieces of 32, so
# that no byte of the text can end or bend the literal.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
set(body "")
set(at 0)
while(at LESS length)
  string(SUBSTRING "${hex}" ${at} 64 piece)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${piece}")
  string(APPEND body "    \"${piece}\"\n")
  math(EXPR at "${at} + 64")
endwhile()
math(EXPR size "${length} / 2")
file(WRITE "${OUTPUT}.new"
"// Generated from ${INPUT} when building: edit that file, not this one.
#include \"${HEADER}\"

namespace {
const char kBytes[] =
${body}    \"\";
} // namespace

extern const std::string_view ${NAME}(kBytes, ${size});
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
