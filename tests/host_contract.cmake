# The host contract (host/contract/) as a plug-in meets it with the real
# host's headers: each header compiles on its own with nothing of this
# project on the include path, includes only what the host's own headers
# may, and the device classes have the host's layout.
set(contract_dir ${PROJECT_SOURCE_DIR}/host/contract)
file(GLOB contract_headers CONFIGURE_DEPENDS ${contract_dir}/*.h)
set(contract_units "")
foreach(header ${contract_headers})
  get_filename_component(name ${header} NAME)
  get_filename_component(stem ${header} NAME_WE)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/contract_headers/${stem}.cpp)
  # Twice: the second include must meet the guard.
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${name}\"\n#include \"${name}\"\n")
  list(APPEND contract_units ${unit})
endforeach()
add_library(contract_headers OBJECT ${contract_units})
target_include_directories(contract_headers PRIVATE
  ${contract_dir} ${JSONCPP_INCLUDE_DIR} ${BOOST_INCLUDE_DIR})

set(contract_check ${CMAKE_CURRENT_SOURCE_DIR}/contract_includes_check.cmake)
add_test(NAME contract_includes
  COMMAND ${CMAKE_COMMAND} -DDIR=${contract_dir} -P ${contract_check})
# The check refuses a header that reaches into the project, as sp_modbus.h
# once did for the framing's register limit.
set(bad_dir ${CMAKE_CURRENT_BINARY_DIR}/contract_includes_bad)
file(CONFIGURE OUTPUT ${bad_dir}/kiv_api.h CONTENT "#pragma once\n")
file(CONFIGURE OUTPUT ${bad_dir}/sp_modbus.h CONTENT
  "#pragma once\n#include <cstdint>\n#include <json/value.h>\n#include \"kiv_api.h\"\n#include \"modbus/rtu.h\"\n#include <curl/curl.h>\n")
add_test(NAME contract_includes_refuses_project_headers
  COMMAND ${CMAKE_COMMAND} -DDIR=${bad_dir} -P ${contract_check})
set_tests_properties(contract_includes_refuses_project_headers PROPERTIES
  PASS_REGULAR_EXPRESSION
  "sp_modbus.h: \"modbus/rtu.h\" is not a header of this folder.*sp_modbus.h: <curl/curl.h> is not")

kiv_unit_test(contract_layout_test contract_layout_test.cpp)

# The stand-in's observers, kept outside the device classes.
kiv_unit_test(host_observer_test host_observer_test.cpp)
