# Configures the project with each mistyped backend name and expects the configure to fail
# saying which setting is wrong, before any build.
# usage: cmake -DSOURCE=<repository> -DWORK=<scratch folder> -P bad_backend_setting.cmake
foreach(setting QORVEX_HTTPS=curll QORVEX_DIGEST=sha256)
  file(REMOVE_RECURSE ${WORK})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -D${setting} -DQORVEX_TESTS=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "=.*" "" name ${setting})
  if(result EQUAL 0)
    message(FATAL_ERROR "-D${setting} configured without error:\n${output}")
  elseif(NOT output MATCHES "${name}: no backend named")
    message(FATAL_ERROR "-D${setting} failed for another reason:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
