# The Debian version for a short version text of the build record:
#   v2.4.1                  -> 2.4.1
#   v2.4.1+0.dirty          -> 2.4.1+dirty
#   v2.4.1-abc1234+3        -> 2.4.1+3.gabc1234
#   v2.4.1-abc1234+3.dirty  -> 2.4.1+3.gabc1234.dirty
#   git-<hash>+N[.dirty]    -> 0.N~g<first 7 of hash>[.dirty]
#   git-<hash>[+0.dirty]    -> 0~git<first 7 of hash>[.dirty]
# Later commits after a tag sort after the tag; untagged builds, numbered by
# their count of commits, sort in build order and before any tagged one.
# Anything else keeps only the characters Debian allows.
function(ostrell_deb_version short out)
  if(short MATCHES "^v([0-9][0-9A-Za-z.]*)(-([0-9A-Za-z.]+))?(\\+([0-9]+)(\\.dirty)?)?$")
    set(v "${CMAKE_MATCH_1}")
    set(pre "${CMAKE_MATCH_3}")
    set(count "${CMAKE_MATCH_5}")
    set(dirty "${CMAKE_MATCH_6}")
    if(count AND NOT count EQUAL 0)
      string(APPEND v "+${count}")
      if(pre)
        string(APPEND v ".g${pre}")
      endif()
      string(APPEND v "${dirty}")
    elseif(dirty)
      string(APPEND v "+dirty")
    endif()
  elseif(short MATCHES "^[A-Za-z]*-([0-9a-f]+)(\\+([0-9]+)(\\.dirty)?)?$")
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 7 h)
    if(CMAKE_MATCH_3 AND NOT CMAKE_MATCH_3 EQUAL 0)
      set(v "0.${CMAKE_MATCH_3}~g${h}${CMAKE_MATCH_4}")
    else()
      set(v "0~git${h}${CMAKE_MATCH_4}")
    endif()
  else()
    string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." v "${short}")
    set(v "0~${v}")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
