# qorvex_sources(<var> <file or glob>...): the source files of the current folder that this build
# compiles, in <var>. A file whose name (before the extension, and before a "_test" ending) ends
# in _posix builds on POSIX systems only, and one ending in _win32 on Windows only; a facility
# with several backends (backends.cmake) names the chosen one's file with its variable, as in
# port_list_${QORVEX_PORT_LIST}.cpp. A file named without a wildcard must exist.
function(qorvex_sources var)
  set(kept)
  foreach(pattern IN LISTS ARGN)
    if(pattern MATCHES "[*?]")
      file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
      set(files ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    else()
      message(FATAL_ERROR "qorvex_sources: no ${pattern} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    foreach(file IN LISTS files)
      get_filename_component(stem ${file} NAME_WE)
      if(stem MATCHES "_win32(_test)?$" AND NOT WIN32)
        continue()
      elseif(stem MATCHES "_posix(_test)?$" AND WIN32)
        continue()
      endif()
      list(APPEND kept ${file})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES kept)
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
