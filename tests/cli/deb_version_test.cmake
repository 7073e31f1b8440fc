# The Debian version for each form of the short version text (cmake -P).
include(${SRC}/cmake/DebVersion.cmake)
set(cases
  "v2.4.1=2.4.1"
  "v2.4.1+0.dirty=2.4.1+dirty"
  "v2.4.1-abc1234+3=2.4.1+3.gabc1234"
  "v2.4.1-abc1234+3.dirty=2.4.1+3.gabc1234.dirty"
  "v2.1=2.1"
  "git-0123456789abcdef0123456789abcdef01234567=0~git0123456"
  "git-0123456789abcdef0123456789abcdef01234567+2.dirty=0.2~g0123456.dirty"
  "git-0123456789abcdef0123456789abcdef01234567+312=0.312~g0123456"
  "git-0123456789abcdef0123456789abcdef01234567+0.dirty=0~git0123456.dirty"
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

# Builds in the order they were made get versions dpkg sorts the same way:
# a later commit before the first tag (whatever its hash), a tree with
# changes over its commit, a tag, commits after the tag.
find_program(DPKG dpkg)
if(DPKG)
  set(order
    "git-fedcba9876543210fedcba9876543210fedcba98"
    "git-fedcba9876543210fedcba9876543210fedcba98+9"
    "git-0123456789abcdef0123456789abcdef01234567+10"
    "git-0123456789abcdef0123456789abcdef01234567+10.dirty"
    "git-fedcba9876543210fedcba9876543210fedcba98+11"
    "v2.1"
    "v2.4.1"
    "v2.4.1-abc1234+3"
    "v2.4.1-abc1234+10")
  set(prev "")
  foreach(short ${order})
    ostrell_deb_version("${short}" v)
    if(NOT prev STREQUAL "")
      execute_process(COMMAND ${DPKG} --compare-versions "${prev}" lt "${v}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(SEND_ERROR "${prev} does not sort before ${v} (${short})")
        set(failed 1)
      endif()
    endif()
    set(prev "${v}")
  endforeach()
endif()
if(failed)
  message(FATAL_ERROR "Debian version mapping is wrong")
endif()
