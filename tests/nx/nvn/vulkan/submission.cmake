# Submission replay on the software driver, validation checked through the
# layer's log; the hang cases run as child processes.
nx_test(nx_nvn_submission_test SOURCES submission_test.cpp
        DEPS nx_nvn_submission nx_nvn_vulkan_test_support nx_test_support VULKAN TIMEOUT 120)
