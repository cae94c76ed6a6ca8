# Writes OUTPUT, a C++ source defining quarn_host::kBuildCommit from the
# commit checked out in SOURCE_DIR (or COMMIT, when given), only when it
# changed (so that a build of the same commit relinks nothing).
if(NOT "${COMMIT}" STREQUAL "")
  set(commit "${COMMIT}")
  set(failed 0)
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
endif()
if(failed OR commit STREQUAL "")
  set(commit "unknown")
elseif("${COMMIT}" STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain
    --untracked-files=no
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "-modified")
  endif()
endif()
set(text "// Written by cmake/build_commit.cmake at each build.
#include \"host/commands/build_info.h\"

namespace quarn_host {

const char kBuildCommit[] = \"${commit}\";

}  // namespace quarn_host
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
