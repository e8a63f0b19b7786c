# Edits a copy of the shipped example image, then dumps its descriptors.
# cmake -DVARNOKT=... -DSOURCE_DIR=... -DWORK_DIR=... -P RunExample.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY_FILE ${SOURCE_DIR}/examples/sample.iso ${WORK_DIR}/sample.iso)

message(STATUS "varnokt sample.iso identification.def edit.log")
execute_process(COMMAND ${VARNOKT} ${WORK_DIR}/sample.iso ${SOURCE_DIR}/examples/identification.def
                        ${WORK_DIR}/edit.log
                RESULT_VARIABLE edit)
if(NOT edit EQUAL 0)
  message(FATAL_ERROR "the edit ended with status ${edit}")
endif()

message(STATUS "varnokt sample.iso HdrDump dump.log")
execute_process(COMMAND ${VARNOKT} ${WORK_DIR}/sample.iso HdrDump ${WORK_DIR}/dump.log
                RESULT_VARIABLE dump)
if(NOT dump EQUAL 10)
  message(FATAL_ERROR "the header dump ended with status ${dump}")
endif()
file(STRINGS ${WORK_DIR}/dump.log labels REGEX "Volume Label|Publisher Name")
foreach(line IN LISTS labels)
  message(STATUS "${line}")
endforeach()
message(STATUS "The edited copy, its edit log and its header dump are in ${WORK_DIR}")
