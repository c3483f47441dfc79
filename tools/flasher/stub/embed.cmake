# Turns the RAM program's ELF into what the tool embeds and what tests load: a C++ source defining
# flasher::stubImage() and esptool-js's RAM-loader JSON ({"entry", "text", "text_start", "data",
# "data_start"}, the segments in base64).
# usage: cmake -DELF=stub.elf -DOBJCOPY=... -DNM=... -DCPP=out.cpp -DJSON=out.json -P embed.cmake
foreach(variable ELF OBJCOPY NM CPP JSON)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed.cmake: -D${variable}= is required")
  endif()
endforeach()

execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
function(symbol name out)
  if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${name}\n")
    message(FATAL_ERROR "embed.cmake: no ${name} in ${ELF}")
  endif()
  math(EXPR value "0x${CMAKE_MATCH_1}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
symbol(_start entry)
symbol(_text_start text_start)
symbol(_data_start data_start)

set(base64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
function(base64 hex out)
  string(LENGTH "${hex}" size)
  set(result "")
  set(i 0)
  while(i LESS size)
    string(SUBSTRING "${hex}" ${i} 6 group)
    string(LENGTH "${group}" digits)
    string(SUBSTRING "${group}0000" 0 6 group)
    math(EXPR value "0x${group}")
    set(chars 4)
    if(digits EQUAL 2)
      set(chars 2)
    elseif(digits EQUAL 4)
      set(chars 3)
    endif()
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${base64_alphabet}" ${index} 1 char)
        string(APPEND result "${char}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(literals "")
set(segments "")
foreach(section text data)
  set(binary ${JSON}.${section}.bin)
  execute_process(COMMAND ${OBJCOPY} -O binary -j .${section} ${ELF} ${binary}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${binary} hex HEX)
  file(REMOVE ${binary})
  string(LENGTH "${hex}" digits)
  math(EXPR ${section}_size "${digits} / 2")
  base64("${hex}" ${section}_base64)
  if(${section}_size EQUAL 0)
    continue()
  endif()
  # 32 bytes a line: a mark after every 64 digits, then each byte as an escape.
  string(REPEAT "[0-9a-f]" 64 line)
  string(REGEX REPLACE "(${line})" "\\1;" escaped "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${escaped}")
  string(REGEX REPLACE ";$" "" escaped "${escaped}")
  string(REPLACE ";" "\"\n    \"" escaped "${escaped}")
  string(APPEND literals "constexpr char ${section}[] =\n    \"${escaped}\";\n")
  string(APPEND segments
         "    {${${section}_start}u, std::string_view(${section}, ${${section}_size})},\n")
endforeach()

file(WRITE ${CPP}.new "// Generated from the RAM program's ELF by tools/flasher/stub/embed.cmake.
#include \"tools/flasher/stub_image.h\"

namespace flasher {
namespace {

${literals}
constexpr StubSegment segments[] = {
${segments}};
constexpr StubImage image{${entry}u, segments};

}  // namespace

const StubImage& stubImage() { return image; }

}  // namespace flasher
")
file(COPY_FILE ${CPP}.new ${CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${CPP}.new)
file(WRITE ${JSON} "{\"entry\": ${entry}, \"text\": \"${text_base64}\", \"text_start\": ${text_start}, \"data\": \"${data_base64}\", \"data_start\": ${data_start}}\n")
