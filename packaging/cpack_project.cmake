# Run by cpack: the controllers' package states what its plug-in needs, as
# scripts/abi-report finds it in the built file.
if(KIV_PACKAGE_PLUGIN)
  execute_process(COMMAND bash ${KIV_ABI_REPORT} --depends ${KIV_PACKAGE_PLUGIN}
                  OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed)
  execute_process(COMMAND bash ${KIV_ABI_REPORT} ${KIV_PACKAGE_PLUGIN}
                  OUTPUT_VARIABLE report OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT depends)
    message(FATAL_ERROR "abi-report failed on ${KIV_PACKAGE_PLUGIN}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
  # The report's lines but the first (the file name); indented, so they are
  # shown verbatim.
  string(FIND "${report}" "\n" first_line_end)
  math(EXPR first_line_end "${first_line_end} + 1")
  string(SUBSTRING "${report}" ${first_line_end} -1 report)
  # Without the symbols behind each version (long lines) and the Depends line
  # (a field of its own).
  string(REGEX REPLACE " \\(for [^\n]*\\)" "" report "${report}")
  string(REGEX REPLACE "\n *Depends:[^\n]*" "" report "${report}")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}
.
What it needs of the controller (scripts/abi-report):
.
${report}
.
Compare them with the controller's own C and C++ run-time libraries.")
endif()
