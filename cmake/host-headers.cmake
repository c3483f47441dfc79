# Boost (Asio, Beast) and nlohmann/json for the Windows cross build. Debian packages them for
# the build machine only, but the parts we use are header-only: the cross compiler reaches them
# through a folder holding links to just these two, never /usr/include itself, whose other
# headers are Linux's.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(library boost nlohmann)
  file(CREATE_LINK /usr/include/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()

add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${host_headers})
# Asio's sockets on Windows.
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS Boost::boost)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})
