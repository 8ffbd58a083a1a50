# Programs through their entries over a real pool and the shader lookup; the
# switches read once get runs of their own, and the stress runs again under
# Wine's heap checking.
nx_test(nx_nvn_program_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
        DEPS nx_nvn_program_units nx_nvn_pool_units nx_nvn_device_units nx_nvn_shader_test_support
             guest_tables guest_driver nx_test_support
        TIMEOUT 120)
nx_test_run(nx_nvn_program_trace_test EXECUTABLE nx_nvn_program_test
            ENV NX_TRACE_PROGRAMS=1 GTEST_FILTER=*Trace* TIMEOUT 60)
nx_test_run(nx_nvn_program_no_cache_test EXECUTABLE nx_nvn_program_test
            ENV NX_RESOLVE_CACHE=0 GTEST_FILTER=*Mark*:*Without* TIMEOUT 60)
nx_test_run(nx_nvn_program_heapcheck_test EXECUTABLE nx_nvn_program_test HEAPCHECK
            ENV GTEST_FILTER=*Swapped* TIMEOUT 240)
