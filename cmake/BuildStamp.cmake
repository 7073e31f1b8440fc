# Stamps the build facts on every build, into two files. gen/buildstamp.cpp
# (in the version library, so in every test program) holds the facts that
# change with the source: it is only rewritten when one of them changes, so
# an unchanged tree does not relink everything. gen/buildtime.cpp holds the
# build time and goes into the ostrell executable alone: it is rewritten on
# every build, so -V always names the latest build, and only ostrell relinks.
set(OSTRELL_BUILDSTAMP_SRC ${CMAKE_BINARY_DIR}/gen/buildstamp.cpp)
set(OSTRELL_BUILDTIME_SRC ${CMAKE_BINARY_DIR}/gen/buildtime.cpp)
add_custom_target(ostrell_buildstamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${OSTRELL_BUILDSTAMP_SRC}
          -DTIME_OUT=${OSTRELL_BUILDTIME_SRC} -P ${CMAKE_SOURCE_DIR}/cmake/BuildStampGen.cmake
  BYPRODUCTS ${OSTRELL_BUILDSTAMP_SRC} ${OSTRELL_BUILDTIME_SRC}
  VERBATIM)
