# Switches are read once per process: each setting that changes what the
# tests expect is a run of its own.
nx_test(nx_nvn_cmd_test
        SOURCES record_test.cpp command_buffer_test.cpp command_handles_test.cpp lock_order_test.cpp
                exit_test.cpp
        DEPS nx_nvn_cmd nx_test_support)
nx_test_run(nx_nvn_cmd_no_dedup_test EXECUTABLE nx_nvn_cmd_test
            ENV VORELIN_PARALLEL93=0 VORELIN_PARALLEL161=0 VORELIN_NVN_LIST_RESERVE=0)
nx_test_run(nx_nvn_cmd_drops_test EXECUTABLE nx_nvn_cmd_test ENV NX_CMD_DROPS=1)
nx_test(nx_nvn_handle_net_test SOURCES handle_net_test.cpp DEPS nx_nvn_cmd
        ENV NX_KEEP_HANDLES=2)
# Under Wine's heap checking: a double free or a use after free fails it;
# so does a lock order violation, which ends the process.
nx_test(nx_nvn_record_stress_test SOURCES record_stress_test.cpp DEPS nx_nvn_cmd HEAPCHECK
        TIMEOUT 180)
# The entries through their stubs, linked whole as the program links them.
nx_test(nx_nvn_command_buffer_entries_test SOURCES entries_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables)
# The recording entries: one executable, a run per setting of the switches it
# reads once (the suites of another setting skip themselves). Producer
# packets of targets are left out of the golden records.
nx_test(nx_nvn_recording_test
        SOURCES target_entries_test.cpp bind_entries_test.cpp draw_entries_test.cpp
                deferred_binds_test.cpp state_binds_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables
        ENV VORELIN_VULKAN_PRODUCER_TARGETS=0)
nx_test_run(nx_nvn_recording_engine_off_test EXECUTABLE nx_nvn_recording_test
            ARGS --gtest_filter=EngineDrawOffTest.*
            ENV VORELIN_VULKAN_PRODUCER_TARGETS=0 VORELIN_VULKAN_ENGINE_DRAW=0)
nx_test_run(nx_nvn_recording_deferred_test EXECUTABLE nx_nvn_recording_test
            ARGS --gtest_filter=DeferredBindsTest.* ENV NX_DEFERRED_BINDS=1)
nx_test_run(nx_nvn_recording_cache_off_test EXECUTABLE nx_nvn_recording_test
            ARGS --gtest_filter=StateCacheOffTest.*:StateBindsTest.* ENV VORELIN_PARALLEL84=0)
nx_test_run(nx_nvn_recording_cache_verify_test EXECUTABLE nx_nvn_recording_test
            ARGS --gtest_filter=StateCacheVerifyTest.*:StateBindsTest.* ENV VORELIN_PARALLEL84=2)
nx_test_run(nx_nvn_recording_state_lines_test EXECUTABLE nx_nvn_recording_test
            ARGS --gtest_filter=StateDiagnosticsTest.* ENV NX_NVN_STATES=1)
# Depth/stencil dynamic state on the software driver, with validation.
nx_test(nx_nvn_depth_stencil_test SOURCES depth_stencil_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables nx_test_support VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_depth_stencil_greater_test EXECUTABLE nx_nvn_depth_stencil_test
            ARGS --gtest_filter=SlackSwitchTest.* ENV NX_GREATER_SLACK=1)
nx_test_run(nx_nvn_depth_stencil_greater_word_test EXECUTABLE nx_nvn_depth_stencil_test
            ARGS --gtest_filter=SlackSwitchTest.* ENV NX_GREATER_SLACK=true)
nx_test_run(nx_nvn_depth_stencil_no_slack_test EXECUTABLE nx_nvn_depth_stencil_test
            ARGS --gtest_filter=SlackSwitchTest.* ENV NX_GREATER_SLACK=1 NX_EQUAL_SLACK=0)
nx_test_run(nx_nvn_depth_stencil_old_test EXECUTABLE nx_nvn_depth_stencil_test VULKAN
            ARGS --gtest_filter=DynamicDepthStencilTest.OldStencil*
            ENV NX_OLD_STENCIL=1 NX_DEPTH_BIAS_UNITS=2)
nx_test(nx_nvn_fixed_function_test SOURCES fixed_function_test.cpp DEPS nx_nvn_cmd)
# Through the stubs and the stand-in guest driver, natively, as guest code and
# verifying.
nx_test(nx_nvn_recording_driver_test SOURCES driver_path_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables guest_driver)
nx_test_run(nx_nvn_recording_driver_guest_test EXECUTABLE nx_nvn_recording_driver_test
            ENV VORELIN_VULKAN_NATIVE_STATE_GETTERS=0 VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS=0)
nx_test_run(nx_nvn_recording_driver_verify_test EXECUTABLE nx_nvn_recording_driver_test
            ENV VORELIN_VULKAN_NATIVE_STATE_GETTERS=2 VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS=2)
nx_test(nx_nvn_snapshot_sources_test SOURCES snapshot_sources_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units nx_fast_units guest_tables)
# Eight threads through every entry, verifying the state cache, under Wine's
# heap checking.
nx_test(nx_nvn_recording_stress_test SOURCES recording_stress_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables HEAPCHECK TIMEOUT 180
        ENV VORELIN_PARALLEL84=2 NX_DEFERRED_BINDS=1 VORELIN_VULKAN_PRODUCER_TARGETS=0)
