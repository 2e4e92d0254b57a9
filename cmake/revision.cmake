# Writes OUTPUT, a header with the source tree's git revision ("unknown"
# outside a git checkout). Run at every build; the file is only rewritten when
# the revision changed, so an unchanged tree rebuilds nothing.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE REACHMETER_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _rc
  ERROR_QUIET)
if(NOT _rc EQUAL 0 OR REACHMETER_REVISION STREQUAL "")
  set(REACHMETER_REVISION "unknown")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT [[#pragma once

namespace reachmeter {
// The git revision the binary was built from; written at build time.
inline constexpr const char kRevision[] = "@REACHMETER_REVISION@";
}  // namespace reachmeter
]] @ONLY)
