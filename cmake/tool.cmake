# qorvex_tool(NAME <program> LIBRARY <library> ENTRY <file> [NO_DIST]): one program of tools/, a
# library first (tests and the bridge drive it in-process) and a thin program. The library is the
# current folder's qorvex_sources (*.cpp, so _posix/_win32 files on their system only) without the
# entry, linked to the platform layer; the program is the entry linked to the library, laid into
# the install folder unless NO_DIST is given. What else a tool needs (libraries, definitions,
# another output name) is added to its targets afterwards.
function(qorvex_tool)
  cmake_parse_arguments(T "NO_DIST" "NAME;LIBRARY;ENTRY" "" ${ARGN})
  if(NOT T_NAME OR NOT T_LIBRARY OR NOT T_ENTRY OR T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qorvex_tool: NAME, LIBRARY and ENTRY are required, and nothing else "
                        "(given: ${ARGN})")
  endif()
  qorvex_sources(sources *.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${T_ENTRY})
  add_library(${T_LIBRARY} STATIC ${sources})
  target_link_libraries(${T_LIBRARY} PUBLIC qorvex_platform)

  add_executable(${T_NAME} ${T_ENTRY})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARY})
  if(NOT T_NO_DIST)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QORVEX_DIST_DIR})
  endif()
endfunction()
