# The replay-side clears, mask clears, multisampled passes, render-pass
# objects and transfers on the software driver, validation on. Switches are
# read once per process: each setting is a run of its own.
add_library(nx_nvn_replay_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/replay_fixture.cpp)
target_include_directories(nx_nvn_replay_fixture PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(nx_nvn_replay_fixture SYSTEM PUBLIC ${NX_VULKAN_INCLUDE})
target_link_libraries(nx_nvn_replay_fixture PUBLIC nx_nvn_cmd_replay nx_test_support gtest)

nx_test(nx_nvn_replay_clears_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_clears_test.cpp
        DEPS nx_nvn_replay_fixture ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_replay_clears_render_pass_objects_test EXECUTABLE nx_nvn_replay_clears_test
            ENV NX_HEADLESS=1 NX_RENDER_PASS_OBJECTS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_replay_clears_transfer_test EXECUTABLE nx_nvn_replay_clears_test
            ARGS --gtest_filter=*FlushedAlone*:*Scissor*
            ENV NX_HEADLESS=1 NX_CLEARS_TRANSFER=1 NX_CLEARS_SCISSOR=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_replay_clears_subset_test EXECUTABLE nx_nvn_replay_clears_test
            ARGS --gtest_filter=*Switches*
            ENV NX_HEADLESS=1 NX_CLEARS_SUBSET=1 NX_CLEARS_NO_MASK=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_replay_clears_eager_test EXECUTABLE nx_nvn_replay_clears_test
            ARGS --gtest_filter=*Switches*
            ENV NX_HEADLESS=1 NX_EAGER_CLEARS=1 NX_TRANSFER_CLEARS=1 VULKAN TIMEOUT 120)
nx_test(nx_nvn_replay_passes_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_passes_test.cpp
        DEPS nx_nvn_replay_fixture ENV NX_HEADLESS=1 NX_RENDER_PASS_OBJECTS=yes VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_replay_passes_render_pass_objects_test EXECUTABLE nx_nvn_replay_passes_test
            ARGS --gtest_filter=RenderPassObject*
            ENV NX_HEADLESS=1 NX_RENDER_PASS_OBJECTS=1 VULKAN TIMEOUT 120)
nx_test(nx_nvn_replay_transfers_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_transfers_test.cpp
        DEPS nx_nvn_replay_fixture nx_nvn_cmd_units nx_nvn_entry_units guest_tables guest_driver
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
foreach(mode 0 2)
    nx_test_run(nx_nvn_replay_transfers_mode_${mode}_test EXECUTABLE nx_nvn_replay_transfers_test
                ARGS --gtest_filter=Transfers.*:TransferVerification.*:TransferEntries.*
                ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_TRANSFERS=${mode}
                    VORELIN_VULKAN_NATIVE_UPLOAD=${mode} VULKAN TIMEOUT 120)
endforeach()
nx_test_run(nx_nvn_replay_transfers_cubes_test EXECUTABLE nx_nvn_replay_transfers_test
            ARGS --gtest_filter=Transfers.ACopyIntoACube*
            ENV NX_HEADLESS=1 NX_TRACE_CUBES=1 VULKAN TIMEOUT 120)
nx_test(nx_nvn_replay_transfers_stress_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_transfers_stress_test.cpp
        DEPS nx_nvn_cmd_replay nx_nvn_cmd_units nx_nvn_entry_units guest_tables HEAPCHECK
        TIMEOUT 180)
# The same scenes through the draw path's own pass code.
nx_test(nx_nvn_replay_pass_contract_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_pass_contract_test.cpp
        DEPS nx_nvn_replay_fixture nx_nvn_draw
             nx_skin_units nx_fast_draw_units ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_replay_pass_contract_render_pass_objects_test
            EXECUTABLE nx_nvn_replay_pass_contract_test
            ENV NX_HEADLESS=1 NX_RENDER_PASS_OBJECTS=1 VULKAN TIMEOUT 120)
