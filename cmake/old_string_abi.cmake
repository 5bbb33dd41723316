# KIV_OLD_STRING_ABI: the pre-C++11 std::string ABI (_GLIBCXX_USE_CXX11_ABI=0),
# for hosts built with it. Everything that passes std::string to or from the
# plug-in must use the host's ABI: the plug-in, the stand-in host, the tools
# and the tests, and the C++ libraries among them that take strings. Debian
# builds jsoncpp, cpp-httplib and GoogleTest with the C++11 ABI, so they are
# compiled here from their sources: GoogleTest from /usr/src/googletest
# (Debian's googletest package), jsoncpp and cpp-httplib from Debian's source
# packages, fetched by scripts/oldabi-sources.sh into KIV_JSONCPP_SOURCE_DIR
# and KIV_HTTPLIB_SOURCE_DIR.
#
# A program that shares no string with the plug-in and links a C++ library
# built with the C++11 ABI (the report receiver, on Debian's cpp-httplib) sets
# the target property KIV_NEW_STRING_ABI and keeps Debian's jsoncpp.

set(KIV_JSONCPP_SOURCE_DIR "${CMAKE_BINARY_DIR}/sources/jsoncpp" CACHE PATH
    "jsoncpp sources for KIV_OLD_STRING_ABI (scripts/oldabi-sources.sh)")
set(KIV_HTTPLIB_SOURCE_DIR "${CMAKE_BINARY_DIR}/sources/cpp-httplib" CACHE PATH
    "cpp-httplib sources for KIV_OLD_STRING_ABI (scripts/oldabi-sources.sh)")
foreach(need "${KIV_JSONCPP_SOURCE_DIR}/src/lib_json/json_value.cpp" "${KIV_HTTPLIB_SOURCE_DIR}/httplib.h")
  if(NOT EXISTS "${need}")
    message(FATAL_ERROR "KIV_OLD_STRING_ABI needs ${need}: "
                        "run scripts/oldabi-sources.sh ${CMAKE_BINARY_DIR}/sources")
  endif()
endforeach()

set(kiv_new_abi "$<BOOL:$<TARGET_PROPERTY:KIV_NEW_STRING_ABI>>")
add_compile_definitions("$<$<NOT:${kiv_new_abi}>:_GLIBCXX_USE_CXX11_ABI=0>")

set(src ${KIV_JSONCPP_SOURCE_DIR}/src/lib_json)
add_library(jsoncpp_oldabi SHARED
  ${src}/json_reader.cpp ${src}/json_value.cpp ${src}/json_writer.cpp)
target_include_directories(jsoncpp_oldabi PUBLIC ${KIV_JSONCPP_SOURCE_DIR}/include PRIVATE ${src})
set_target_properties(jsoncpp_oldabi PROPERTIES OUTPUT_NAME jsoncpp-oldabi)
target_compile_options(jsoncpp_oldabi PRIVATE -w)  # not our code

# Every ${JSONCPP_LIBRARY} below this directory is the old-ABI build, except
# for targets that keep the C++11 ABI.
set(JSONCPP_LIBRARY "$<IF:${kiv_new_abi},${JSONCPP_LIBRARY},jsoncpp_oldabi>")

# cpp-httplib's source header is the whole library (Debian's installed header
# only declares it). Put first, before the sysroot's or the system's headers,
# which hold Debian's. No TLS or compression: nothing here serves or fetches
# them.
function(kiv_link_httplib target)
  target_include_directories(${target} BEFORE PRIVATE ${KIV_HTTPLIB_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE Threads::Threads)
endfunction()

if(KIV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# After every target exists: the programs that keep the C++11 ABI.
function(kiv_old_string_abi_exceptions)
  foreach(target report-receiver)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY KIV_NEW_STRING_ABI ON)
    endif()
  endforeach()
endfunction()
