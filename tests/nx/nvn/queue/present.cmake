# The window entries and the present's pacing, on injected clocks and queues.
nx_test(nx_nvn_present_pacing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_pacing_test.cpp
        DEPS nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units guest_tables guest_driver
             nx_test_support nx_skin_units)
# The present's audit words, read by a second process.
add_dependencies(nx_nvn_present_pacing_test shared_block_reader)
nx_test_run(nx_nvn_present_pacing_audit_test EXECUTABLE nx_nvn_present_pacing_test
            ARGS --gtest_filter=Presentation.TheAudit* ENV VORELIN_SUBMIT_AUDIT=1)
# The swapchain, pass and overlay choices, without a device.
nx_test(nx_nvn_present_choice_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_choice_test.cpp
        DEPS nx_nvn_queue nx_test_support nx_skin_units)
# The pass read back from the headless target, one run per target (it is
# made once per process).
nx_test(nx_nvn_present_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_pass_test.cpp
        DEPS nx_nvn_queue nx_dev nx_test_support nx_skin_units
        ENV NX_HEADLESS=1 NX_PRESENT_PASS=1 NX_PRESENT_TEST=1920x1200:0 VULKAN TIMEOUT 120)
foreach(turn 90 180 270)
    if(turn EQUAL 180)
        set(target 1920x1080:180)
    else()
        set(target 1080x1920:${turn})
    endif()
    nx_test_run(nx_nvn_present_pass_${turn}_test EXECUTABLE nx_nvn_present_pass_test
                ARGS --gtest_filter=PresentPass.ATurned*
                ENV NX_HEADLESS=1 NX_PRESENT_PASS=1 NX_PRESENT_TEST=${target} VULKAN TIMEOUT 120)
endforeach()
nx_test_run(nx_nvn_present_pass_off_test EXECUTABLE nx_nvn_present_pass_test
            ARGS --gtest_filter=PresentPass.Without*
            ENV NX_HEADLESS=1 NX_PRESENT_TEST=1920x1200:0 VULKAN TIMEOUT 120)
# The game window's swapchain and the present thread, on Xvfb.
nx_test(nx_nvn_present_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_window_test.cpp
        DEPS nx_nvn_queue_units nx_nvn_texture_units nx_nvn_cmd_units nx_nvn_entry_units
             nx_nvn_images guest_tables guest_driver nx_test_support nx_skin_units nx_vkdefer
        ENV NX_REPLAY_THREAD=1 VULKAN TIMEOUT 180)
nx_test_run(nx_nvn_present_window_fifo_test EXECUTABLE nx_nvn_present_window_test
            ARGS --gtest_filter=PresentWindow.TheRealSurface*
            ENV NX_REPLAY_THREAD=1 NX_FIFO=0 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_present_window_pass_test EXECUTABLE nx_nvn_present_window_test
            ARGS --gtest_filter=PresentWindow.TheRealSurface*:PresentWindow.APassThatFails*
            ENV NX_REPLAY_THREAD=1 NX_PRESENT_PASS=1 VULKAN TIMEOUT 120)
# The frame slots' acquire semaphores of asynchronous submits.
nx_test_run(nx_nvn_present_window_async_test EXECUTABLE nx_nvn_present_window_test
            ARGS --gtest_filter=PresentWindow.TheRealSurface*:PresentWindow.AFrameWhose*
            ENV NX_REPLAY_THREAD=1 NX_ASYNC_GPU=2 VULKAN TIMEOUT 120)
# The capture block and the perf22 line of real presents, a reader polling.
add_dependencies(nx_nvn_present_window_test shared_block_reader)
nx_test_run(nx_nvn_present_window_capture_test EXECUTABLE nx_nvn_present_window_test
            ARGS --gtest_filter=PresentWindow.EveryPresent*:PresentWindow.ThePerf22*
            ENV NX_REPLAY_THREAD=1 VORELIN_PERF_CAPTURE=1 VORELIN_TRACE_SEQ=1 VULKAN TIMEOUT 120)
set_tests_properties(nx_nvn_present_window_test nx_nvn_present_window_fifo_test
                     nx_nvn_present_window_pass_test nx_nvn_present_window_async_test
                     nx_nvn_present_window_capture_test
                     PROPERTIES RESOURCE_LOCK display_foreground)
