foreach(v scm tag hash short count dirty)
  set(${v} "")
endforeach()
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --is-inside-work-tree
    OUTPUT_VARIABLE inside OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND inside STREQUAL "true")
    set(scm "git")
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=7 HEAD OUTPUT_VARIABLE short OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SRC} describe --tags --abbrev=0 OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND NOT tag STREQUAL "")
      execute_process(COMMAND ${GIT} -C ${SRC} rev-list --count ${tag}..HEAD OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    else()
      set(tag "")
    endif()
    execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain --untracked-files=no OUTPUT_VARIABLE st OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(st STREQUAL "")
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
set(facts "${scm}|${tag}|${hash}|${short}|${count}|${dirty}|${user}|${sudo}|${host}")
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
    "extern const char* const buildTime = \"${now}\";\n"
    "extern const char* const buildUser = \"${user}\";\n"
    "extern const char* const buildSudoUser = \"${sudo}\";\n"
    "extern const char* const buildHost = \"${host}\";\n"
    "}\n")
endif()
