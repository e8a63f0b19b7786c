# The fuzz step where the targets could not be built: skipped on a developer's machine,
# failed where VARNOKT_REQUIRE_TOOLS=1 asks for every tool (as in CI).
if("$ENV{VARNOKT_REQUIRE_TOOLS}" STREQUAL "1")
  message(FATAL_ERROR "fuzz targets not built: ${REASON}")
endif()
message("VARNOKT_FUZZ_SKIPPED: fuzz targets not built: ${REASON}")
