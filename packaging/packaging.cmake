# Debian packages, built with CPack (scripts/package):
#  - cross build for the controllers: orvexbatterybalancer160-ups, the
#    plug-in alone in the host's plug-in folder, its Depends taken from
#    scripts/abi-report;
#  - native build: kivhost-tools, the runner, the simulator, the report
#    receiver, the history tool, the stand-in host library, the plug-in built
#    for this machine (which the runner service loads), manuals, examples and
#    the service unit kivhost@.service.
# The package's files are installed as CPack components of their own, so the
# packages hold exactly these files whatever else the build installs.

set(KIV_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(kiv_pkg_maintainer "orvexbatterybalancer160 developers <packages@orvexbatterybalancer160.invalid>")
# `cmake --install` (and so cpack) need not build every target first: the
# package script builds what the packages hold.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(CMAKE_CROSSCOMPILING)
  set(kiv_pkg_name orvexbatterybalancer160-ups)
  set(kiv_pkg_components plugin)
  set(kiv_pkg_arch ${CMAKE_SYSTEM_PROCESSOR})
else()
  set(kiv_pkg_name kivhost-tools)
  set(kiv_pkg_components plugin tools)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE kiv_pkg_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(kiv_pkg_doc share/doc/${kiv_pkg_name})

install(TARGETS orvexbatterybalancer160_ups LIBRARY DESTINATION lib/kiv/plugins COMPONENT plugin)

if(NOT CMAKE_CROSSCOMPILING)
  # The stand-in host library is the tools' own, not a public library: it
  # lives in a private folder beside the plug-in folder, which the programs
  # find relative to themselves (and which needs no ldconfig).
  # Only the runner links it.
  if(TARGET kivhost_bin)
    set_property(TARGET kivhost_bin PROPERTY INSTALL_RPATH "$ORIGIN/../lib/kiv/host")
  endif()
  foreach(program kivhost_bin cellchain-sim cellchain-scan report-receiver balancer-history)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT tools)
    endif()
  endforeach()
  install(TARGETS kivhost LIBRARY DESTINATION lib/kiv/host COMPONENT tools)
  file(GLOB kiv_manuals ${CMAKE_SOURCE_DIR}/docs/*.md)
  install(FILES ${kiv_manuals} DESTINATION ${kiv_pkg_doc} COMPONENT tools)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${kiv_pkg_doc}/examples COMPONENT tools)
  install(FILES ${KIV_PACKAGING_DIR}/prometheus/kivhost-alerts.yml
          DESTINATION share/kivhost/prometheus COMPONENT tools)
  # Absolute: Debian 12 keeps units and sysusers files outside /usr/lib's
  # prefix-relative tree for the former.
  install(FILES ${KIV_PACKAGING_DIR}/kivhost@.service ${KIV_PACKAGING_DIR}/kivhost-baseline@.service
                ${KIV_PACKAGING_DIR}/kivhost-baseline@.timer
          DESTINATION /lib/systemd/system COMPONENT tools)
  install(PROGRAMS ${KIV_PACKAGING_DIR}/kivhost-instance DESTINATION libexec/kivhost COMPONENT tools)
  install(FILES ${KIV_PACKAGING_DIR}/kivhost.sysusers DESTINATION lib/sysusers.d
          RENAME kivhost.conf COMPONENT tools)
  install(FILES ${KIV_PACKAGING_DIR}/lintian-overrides/kivhost-tools
          DESTINATION share/lintian/overrides COMPONENT tools)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KIV_PACKAGING_DIR}/postinst)
else()
  install(FILES ${KIV_PACKAGING_DIR}/lintian-overrides/orvexbatterybalancer160-ups
          DESTINATION share/lintian/overrides COMPONENT plugin)
endif()

# Every Debian package carries its copyright and its changelog.
file(READ ${KIV_PACKAGING_DIR}/changelog kiv_changelog)
string(REPLACE "PACKAGE" "${kiv_pkg_name}" kiv_changelog "${kiv_changelog}")
string(REPLACE "@VERSION@" "${PROJECT_VERSION}" kiv_changelog "${kiv_changelog}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian "${kiv_changelog}")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
list(GET kiv_pkg_components 0 kiv_doc_component)
install(FILES ${KIV_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${kiv_pkg_doc} COMPONENT ${kiv_doc_component})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${kiv_pkg_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${kiv_pkg_maintainer}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kiv_pkg_components})
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME ${kiv_pkg_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kiv_pkg_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${kiv_pkg_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  # Depends and the description's run-time lines come from the built file
  # (packaging/cpack_project.cmake, run by cpack).
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "battery balancer plug-in for the host monitoring framework
The device-driver plug-in orvexbatterybalancer160_ups.so for 32-bit MIPS
controllers: a Modbus RTU master polling a chain of battery cell modules,
publishing their readings, evaluating thresholds and reporting discharges.")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "bench and standalone-monitor tools for the battery balancer plug-in
kivhost runs the battery balancer plug-in over a serial line without the
host framework, also as the service kivhost@NAME for /etc/kivhost/NAME.json;
cellchain-sim simulates a chain of cell modules; cellchain-scan finds the
modules on a line and the settings that fit them; report-receiver receives
discharge reports; balancer-history reads the stored records.")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake CONTENT
"set(KIV_ABI_REPORT \"${CMAKE_SOURCE_DIR}/scripts/abi-report\")
set(KIV_PACKAGE_PLUGIN \"$<$<BOOL:${CMAKE_CROSSCOMPILING}>:$<TARGET_FILE:orvexbatterybalancer160_ups>>\")
include(\"${KIV_PACKAGING_DIR}/cpack_project.cmake\")
")
include(CPack)
