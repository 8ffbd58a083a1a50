# Configures BUILD_DIR from SOURCE_DIR again (the cache keeps tools/build's
# settings) and fails when Ninja would then run anything, with its reasons.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR}
                RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE configure_errors)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "The configure failed (${configured}):\n${configure_errors}")
endif()
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -n -d explain
                RESULT_VARIABLE dry_run OUTPUT_VARIABLE plan ERROR_VARIABLE reasons)
if(NOT dry_run EQUAL 0)
    message(FATAL_ERROR "ninja -n failed (${dry_run}):\n${plan}${reasons}")
endif()
if(NOT plan MATCHES "ninja: no work to do\\.")
    message(FATAL_ERROR "A second build of the unchanged tree would do work:\n${reasons}${plan}")
endif()
message(STATUS "A second build does no work")
