# Builds the package into OUT from the build tree BUILD, as `make package` does, and the same
# package with a higher version into OUT/next for the upgrade tests.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G DEB -B ${OUT} WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${rc}")
endif()
execute_process(COMMAND ${CPACK} -G DEB -B ${OUT}/next -D CPACK_PACKAGE_VERSION=${NEXT_VERSION}
  WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack (next version) failed: ${rc}")
endif()
