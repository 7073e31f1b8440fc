# Stamps the build facts into gen/buildstamp.cpp on every build. The file is
# only rewritten when a fact other than the time changed, so an unchanged
# tree does not relink everything on each build.
set(OSTRELL_BUILDSTAMP_SRC ${CMAKE_BINARY_DIR}/gen/buildstamp.cpp)
add_custom_target(ostrell_buildstamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${OSTRELL_BUILDSTAMP_SRC}
          -P ${CMAKE_SOURCE_DIR}/cmake/BuildStampGen.cmake
  BYPRODUCTS ${OSTRELL_BUILDSTAMP_SRC}
  VERBATIM)
