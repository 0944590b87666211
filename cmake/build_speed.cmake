# What makes a build from scratch fast on a small machine. Every choice here
# changes how the code is compiled and linked, never what is compiled: the
# same sources, tests and warnings in every configuration.
#
#   ORVANE_UNITY   compiles the sources of each library and test executable
#                  in batches (CMake's unity build), so the headers they share
#                  (GoogleTest, nlohmann-json, the standard library) are
#                  parsed and their templates instantiated once per batch,
#                  not once per file. A file that cannot share a batch (two
#                  helpers of one name in two files' anonymous namespaces)
#                  is compiled alone: the unity_excluded list in
#                  tests/CMakeLists.txt, or SKIP_UNITY_BUILD_INCLUSION in
#                  src/CMakeLists.txt.
#   ORVANE_FAST_LINKER  links with mold, else lld, when one is installed.
#   ORVANE_CCACHE  compiles through ccache when it is installed and no other
#                  launcher was given.
option(ORVANE_UNITY "Unity builds of the library and the tests" ON)
option(ORVANE_FAST_LINKER "Link with mold or lld when installed" ON)
option(ORVANE_CCACHE "Compile through ccache when installed" ON)

if(ORVANE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  endif()
endif()

if(ORVANE_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX "-fuse-ld=${linker}" ORVANE_HAVE_LD_${linker})
    if(ORVANE_HAVE_LD_${linker})
      add_link_options("-fuse-ld=${linker}")
      break()
    endif()
  endforeach()
endif()

if(ORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(ORVANE_CCACHE_PROGRAM ccache)
  if(ORVANE_CCACHE_PROGRAM)
    # CCACHE_BASEDIR (the folder above the clones) lets clones share it.
    set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVANE_CCACHE_PROGRAM})
  endif()
endif()
