# The Debian version for each form of the short version text (cmake -P).
include(${SRC}/cmake/DebVersion.cmake)
set(cases
  "v2.4.1=2.4.1"
  "v2.4.1+0.dirty=2.4.1+dirty"
  "v2.4.1-abc1234+3=2.4.1+3.gabc1234"
  "v2.4.1-abc1234+3.dirty=2.4.1+3.gabc1234.dirty"
  "v2.1=2.1"
  "git-0123456789abcdef0123456789abcdef01234567=0~git0123456"
  "git-0123456789abcdef0123456789abcdef01234567+2.dirty=0~git0123456.dirty"
  "2.4.1=0~2.4.1"
  "-=0~.")
set(failed 0)
foreach(c ${cases})
  string(FIND "${c}" "=" eq REVERSE)
  string(SUBSTRING "${c}" 0 ${eq} short)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${c}" ${from} -1 want)
  ostrell_deb_version("${short}" got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${short}: got '${got}', want '${want}'")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "Debian version mapping is wrong")
endif()
