# What every stand-alone benchmark project shares: the language settings, an optimised build,
# the repository root on the include path, an install folder and the platform layer.
# Include it after project().
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
add_compile_options(-Wall -Wextra)
if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

set(root ${CMAKE_CURRENT_LIST_DIR}/..)
set(QORVEX_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
find_package(Threads REQUIRED)
include(${root}/cmake/backends.cmake)
include(${root}/cmake/sources.cmake)
include(${root}/cmake/tool.cmake)
include_directories(${root})
add_subdirectory(${root}/platform platform)

# The board tool for a benchmark to link; its telnet transport needs Boost's headers.
macro(qorvex_bench_board_tool)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    include(${root}/cmake/host-headers.cmake)
  else()
    find_package(Boost 1.74 REQUIRED)
  endif()
  add_subdirectory(${root}/tools/pyboard pyboard)
endmacro()
