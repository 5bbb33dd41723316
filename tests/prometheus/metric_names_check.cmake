cmake_minimum_required(VERSION 3.16)
# Every kivhost_* metric the shipped rules read is a family the runner
# declares (tools/kivhost/web/metric_table.cpp), so that renaming a metric
# cannot leave an alert that silently never fires. Recorded series are named
# kivhost:..., and are not looked for.
#   cmake -DRULES=FILE -DTABLE=FILE -P metric_names_check.cmake
file(READ ${RULES} rules)
file(READ ${TABLE} table)
string(REGEX MATCHALL "kivhost_[a-z0-9_]+" used "${rules}")
list(REMOVE_DUPLICATES used)
string(REGEX MATCHALL "\"kivhost_[a-z0-9_]+\"" declared "${table}")
set(missing "")
foreach(name IN LISTS used)
  if(NOT "\"${name}\"" IN_LIST declared)
    list(APPEND missing ${name})
  endif()
endforeach()
list(LENGTH used count)
if(count EQUAL 0)
  message(FATAL_ERROR "no kivhost_ metric found in ${RULES}")
endif()
if(missing)
  message(FATAL_ERROR "metrics the rules read but metric_table.cpp does not declare: ${missing}")
endif()
message(STATUS "${count} metrics read by the rules, all declared")
