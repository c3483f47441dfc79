# Which implementation serves each facility that has one per system; every choice builds its
# own file beside the others (port_list_setupapi.cpp, http_transfer_winhttp.cpp, ...).
if(WIN32)
  set(default_port_list setupapi)
  set(default_https winhttp)
  set(default_digest bcrypt)
  set(default_shell win32)
else()
  set(default_port_list libserialport)
  set(default_https curl)
  set(default_digest openssl)
  set(default_shell qt)
endif()
set(QORVEX_PORT_LIST ${default_port_list} CACHE STRING
    "Serial port enumeration: libserialport or setupapi")
set(QORVEX_HTTPS ${default_https} CACHE STRING "The updater's HTTPS client: curl or winhttp")
set(QORVEX_DIGEST ${default_digest} CACHE STRING "The updater's SHA-256: openssl or bcrypt")
set(QORVEX_SHELL ${default_shell} CACHE STRING
    "The tray window: qt or win32")

# A mistyped name fails here, not as a build without the facility.
function(qorvex_require_backend setting)
  if(NOT ${setting} IN_LIST ARGN)
    list(JOIN ARGN " or " known)
    message(FATAL_ERROR "${setting}: no backend named \"${${setting}}\" (known: ${known})")
  endif()
  set_property(CACHE ${setting} PROPERTY STRINGS ${ARGN})
endfunction()
qorvex_require_backend(QORVEX_HTTPS curl winhttp)
qorvex_require_backend(QORVEX_DIGEST openssl bcrypt)
