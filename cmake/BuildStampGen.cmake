foreach(v scm tag hash short count dirty)
  set(${v} "")
endforeach()
find_program(GIT git)
# Sets var to the output of a git command, or to "" when the command failed.
function(git_fact var)
  execute_process(COMMAND ${GIT} -C ${SRC} ${ARGN}
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(out "")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --is-inside-work-tree
    OUTPUT_VARIABLE inside OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND inside STREQUAL "true")
    set(scm "git")
    # A failing git command may still print something ("HEAD" before the
    # first commit), so only outputs of commands that succeeded are taken.
    git_fact(hash rev-parse --verify -q HEAD)
    git_fact(short rev-parse --verify -q --short=7 HEAD)
    git_fact(tag describe --tags --abbrev=0)
    if(NOT tag STREQUAL "")
      git_fact(count rev-list --count refs/tags/${tag}..HEAD)
    else()
      # Before the first tag, the count of every commit up to this one: it
      # grows with each commit, so untagged builds sort in build order.
      git_fact(count rev-list --count HEAD)
    endif()
    execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE st OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(dirty "")
    elseif(st STREQUAL "")
      set(dirty "0")
    else()
      set(dirty "1")
    endif()
  endif()
endif()
set(user "$ENV{USER}")
if(user STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(sudo "$ENV{SUDO_USER}")
cmake_host_system_information(RESULT host QUERY HOSTNAME)
string(TIMESTAMP now "%s" UTC)
if(NOT scm STREQUAL "git")
  # Outside a checkout every fact stays empty.
  foreach(v user sudo host now)
    set(${v} "")
  endforeach()
endif()
# Tags and user names come from outside the build; keep them inside their
# string literals.
foreach(v scm tag hash short count dirty now user sudo host)
  string(REPLACE "\\" "\\\\" ${v} "${${v}}")
  string(REPLACE "\"" "\\\"" ${v} "${${v}}")
  string(REGEX REPLACE "[\r\n]" "" ${v} "${${v}}")
endforeach()
# "2": the file layout, so a tree stamped by an older layout is rewritten.
set(facts "2|${scm}|${tag}|${hash}|${short}|${count}|${dirty}|${user}|${sudo}|${host}")
set(old "")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old REGEX "^// facts: " LIMIT_COUNT 1)
endif()
if(NOT old STREQUAL "// facts: ${facts}")
  file(WRITE ${OUT} "// facts: ${facts}\n"
    "namespace ostrell::version::stamp {\n"
    "extern const char* const sourceControl = \"${scm}\";\n"
    "extern const char* const version = \"${tag}\";\n"
    "extern const char* const commitHash = \"${hash}\";\n"
    "extern const char* const commitShort = \"${short}\";\n"
    "extern const char* const numCommitsAfterTag = \"${count}\";\n"
    "extern const char* const isDirty = \"${dirty}\";\n"
    "// The executable's own gen/buildtime.cpp overrides this; other programs\n"
    "// built from the library (tests, benchmarks) have no build time.\n"
    "extern const char* const buildTime __attribute__((weak)) = \"\";\n"
    "extern const char* const buildUser = \"${user}\";\n"
    "extern const char* const buildSudoUser = \"${sudo}\";\n"
    "extern const char* const buildHost = \"${host}\";\n"
    "}\n")
endif()
# The time goes into the executable on every build; the file is left alone
# within the same second, so an immediate second build has nothing to do.
set(timeText "namespace ostrell::version::stamp {\n"
  "extern const char* const buildTime = \"${now}\";\n"
  "}\n")
set(oldTime "")
if(EXISTS ${TIME_OUT})
  file(READ ${TIME_OUT} oldTime)
endif()
if(NOT oldTime STREQUAL timeText)
  file(WRITE ${TIME_OUT} "${timeText}")
endif()
