# KIV_OLD_STRING_ABI: the pre-C++11 std::string ABI (_GLIBCXX_USE_CXX11_ABI=0),
# for hosts built with it. Everything that passes std::string to or from the
# plug-in must use the host's ABI: the plug-in, the stand-in host, the tools
# and the tests, and the C++ libraries among them that take strings. Debian
# builds jsoncpp and GoogleTest with the C++11 ABI, so both are compiled here
# from their sources: GoogleTest from /usr/src/googletest (Debian's googletest
# package), jsoncpp from Debian's source package, fetched by
# scripts/jsoncpp-source.sh into KIV_JSONCPP_SOURCE_DIR.
#
# A program that shares no string with the plug-in and links a C++ library
# built with the C++11 ABI (the report receiver, on cpp-httplib) sets the
# target property KIV_NEW_STRING_ABI and keeps Debian's jsoncpp.

set(KIV_JSONCPP_SOURCE_DIR "${CMAKE_BINARY_DIR}/jsoncpp-src" CACHE PATH
    "jsoncpp sources for KIV_OLD_STRING_ABI (scripts/jsoncpp-source.sh)")
if(NOT EXISTS "${KIV_JSONCPP_SOURCE_DIR}/src/lib_json/json_value.cpp")
  message(FATAL_ERROR "KIV_OLD_STRING_ABI needs jsoncpp's sources in ${KIV_JSONCPP_SOURCE_DIR}: "
                      "run scripts/jsoncpp-source.sh ${KIV_JSONCPP_SOURCE_DIR}")
endif()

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

if(KIV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# After every target exists: the programs that keep the C++11 ABI, and the
# tests that cannot link (their server library, cpp-httplib, takes strings
# and is only built with the C++11 ABI).
function(kiv_old_string_abi_exceptions)
  foreach(target report-receiver)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY KIV_NEW_STRING_ABI ON)
    endif()
  endforeach()
  foreach(target http_tool_test discharge_test)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()
