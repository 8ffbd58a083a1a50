nx_test(nx_nvn_helpers_test SOURCES render_log_test.cpp graphics_helpers_test.cpp
        DEPS nx_nvn_entry)
nx_test(nx_nvn_helpers_switches_off_test SOURCES helpers_switches_off_test.cpp
        DEPS nx_nvn_entry
        ENV NX_PERIODIC_RENDER_LOG_SYNC=1 VORELIN_PARALLEL134=0)
