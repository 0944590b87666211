# Writes OUTPUT, a header defining ORVANE_VERSION_TEXT: VERSION when given,
# else `git describe --always --dirty` of SOURCE_DIR, else "unknown". The
# file is left alone when it already says so, so nothing that includes it
# is compiled again.
if(VERSION STREQUAL "")
  set(VERSION unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT described STREQUAL "")
      set(VERSION ${described})
    endif()
  endif()
endif()
string(REPLACE "\\" "\\\\" escaped "${VERSION}")
string(REPLACE "\"" "\\\"" escaped "${escaped}")
set(text "// Written by cmake/write_version.cmake.\n#define ORVANE_VERSION_TEXT \"${escaped}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
