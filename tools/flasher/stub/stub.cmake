# The RAM program (tools/flasher/stub/), compiled for the ESP32-C3 with the RISC-V toolchain on
# whatever host builds, and embedded into the flashing tool: a generated stub_image.cpp behind
# tools/flasher/stub_image.h, and stub.json (esptool-js's RAM-loader form) beside it for tests.
# Included by tools/flasher/CMakeLists.txt after qorvex_flasher exists.
find_program(QORVEX_RISCV_GCC riscv64-unknown-elf-gcc)
if(NOT QORVEX_RISCV_GCC)
  message(FATAL_ERROR "riscv64-unknown-elf-gcc not found: install gcc-riscv64-unknown-elf "
                      "picolibc-riscv64-unknown-elf (scripts/install-deps does)")
endif()
get_filename_component(riscv_bin ${QORVEX_RISCV_GCC} DIRECTORY)
foreach(tool g++ objcopy nm)
  string(MAKE_C_IDENTIFIER "QORVEX_RISCV_${tool}" variable)
  string(TOUPPER ${variable} variable)
  find_program(${variable} riscv64-unknown-elf-${tool} HINTS ${riscv_bin} NO_DEFAULT_PATH)
  find_program(${variable} riscv64-unknown-elf-${tool})
  if(NOT ${variable})
    message(FATAL_ERROR "riscv64-unknown-elf-${tool} not found: install gcc-riscv64-unknown-elf "
                        "picolibc-riscv64-unknown-elf (scripts/install-deps does)")
  endif()
endforeach()
# No rv32imc multilib: the 64-bit division comes from the rv32im one.
execute_process(
  COMMAND ${QORVEX_RISCV_GCC} -march=rv32im -mabi=ilp32 -print-libgcc-file-name
  OUTPUT_VARIABLE stub_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(stub_src ${CMAKE_CURRENT_SOURCE_DIR}/stub)
set(stub_out ${CMAKE_CURRENT_BINARY_DIR}/stub)
file(MAKE_DIRECTORY ${stub_out})
# The ROM keeps gp for itself: no relaxation, so nothing is addressed through it.
set(stub_arch -march=rv32imc_zicsr -mabi=ilp32)
set(stub_cxx_flags ${stub_arch} -std=c++20 -Os -ffreestanding -fno-builtin -nostdlib -mno-relax
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -ffunction-sections -fdata-sections
    -Wall -Wextra -I${CMAKE_SOURCE_DIR})
if(QORVEX_WERROR)
  list(APPEND stub_cxx_flags -Werror)
endif()
set(stub_headers ${stub_src}/engine.h ${stub_src}/hardware.h ${stub_src}/protocol.h)

set(stub_objects)
foreach(source engine.cpp chip.cpp)
  get_filename_component(name ${source} NAME_WE)
  add_custom_command(OUTPUT ${stub_out}/${name}.o
    COMMAND ${QORVEX_RISCV_G__} ${stub_cxx_flags} -c ${stub_src}/${source} -o ${stub_out}/${name}.o
    DEPENDS ${stub_src}/${source} ${stub_headers}
    COMMENT "Compiling the RAM program's ${source} (RISC-V)" VERBATIM)
  list(APPEND stub_objects ${stub_out}/${name}.o)
endforeach()
add_custom_command(OUTPUT ${stub_out}/start.o
  COMMAND ${QORVEX_RISCV_GCC} ${stub_arch} -c ${stub_src}/start.S -o ${stub_out}/start.o
  DEPENDS ${stub_src}/start.S VERBATIM)
add_custom_command(OUTPUT ${stub_out}/stub.elf
  COMMAND ${QORVEX_RISCV_GCC} ${stub_arch} -nostdlib -Wl,--no-relax -Wl,--gc-sections
          -T ${stub_src}/stub.ld -Wl,-Map=${stub_out}/stub.map ${stub_out}/start.o ${stub_objects}
          ${stub_libgcc} -o ${stub_out}/stub.elf
  DEPENDS ${stub_out}/start.o ${stub_objects} ${stub_src}/stub.ld
  COMMENT "Linking the RAM program" VERBATIM)
add_custom_command(OUTPUT ${stub_out}/stub_image.cpp ${stub_out}/stub.json
  COMMAND ${CMAKE_COMMAND} -DELF=${stub_out}/stub.elf -DOBJCOPY=${QORVEX_RISCV_OBJCOPY}
          -DNM=${QORVEX_RISCV_NM} -DCPP=${stub_out}/stub_image.cpp -DJSON=${stub_out}/stub.json
          -P ${stub_src}/embed.cmake
  DEPENDS ${stub_out}/stub.elf ${stub_src}/embed.cmake
  COMMENT "Embedding the RAM program" VERBATIM)
target_sources(qorvex_flasher PRIVATE ${stub_out}/stub_image.cpp)
# Tests that load the program themselves find it here.
set(QORVEX_STUB_JSON ${stub_out}/stub.json CACHE INTERNAL "The RAM program, esptool-js's form")
