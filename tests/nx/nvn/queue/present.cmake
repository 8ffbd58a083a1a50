# The window entries and the present's pacing, on injected clocks and queues.
nx_test(nx_nvn_present_pacing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_pacing_test.cpp
        DEPS nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units guest_tables guest_driver
             nx_test_support)
# The swapchain, pass and overlay choices, without a device.
nx_test(nx_nvn_present_choice_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_choice_test.cpp
        DEPS nx_nvn_queue nx_test_support)
