# The fuzz build wants clang (libFuzzer is part of its runtime). Where clang is missing,
# the default compiler is kept and fuzz/CMakeLists.txt turns the fuzz step into a test
# that says why it could not run.
if(NOT CMAKE_CXX_COMPILER)
  find_program(VARNOKT_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(VARNOKT_CLANGXX)
    set(CMAKE_CXX_COMPILER "${VARNOKT_CLANGXX}")
  endif()
endif()
