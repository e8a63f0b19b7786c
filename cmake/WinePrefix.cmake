# Makes wine's prefix for the tests of the label wine, so that its first start (some
# seconds) falls outside their timeouts. Without wine there is nothing to do: the tests
# themselves skip or fail.
find_program(WINEBOOT wineboot)
if(NOT WINEBOOT)
  message(STATUS "wineboot is missing: apt-get install wine wine32")
  return()
endif()
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
string(TIMESTAMP start "%s")
execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE result)
string(TIMESTAMP end "%s")
math(EXPR seconds "${end} - ${start}")
message(STATUS "wine prefix ${PREFIX} ready in ${seconds} s")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot -i failed: ${result}")
endif()
