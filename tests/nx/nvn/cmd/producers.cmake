# Producer packets at record time: the default switches, then clear packets
# on and verifying (the owned depth clears read the switch).
nx_test(nx_nvn_producer_packets_test SOURCES producer_packets_test.cpp
        DEPS nx_nvn_cmd nx_nvn_shader nx_test_support)
nx_test_run(nx_nvn_producer_clears_test EXECUTABLE nx_nvn_producer_packets_test
            ARGS --gtest_filter=OwnedDepthClearTest.* ENV VORELIN_VULKAN_PRODUCER_CLEARS=1)
nx_test_run(nx_nvn_producer_clears_verify_test EXECUTABLE nx_nvn_producer_packets_test
            ARGS --gtest_filter=OwnedDepthClearTest.* ENV VORELIN_VULKAN_PRODUCER_CLEARS=2)
# The list replay driver with a recording fake of the draw path; the
# switches it reads once are set in children.
nx_test(nx_nvn_list_replay_test SOURCES list_replay_test.cpp
        DEPS nx_nvn_list_replay nx_nvn_shader nx_test_support
             nx_skin_units nx_fast_draw_units TIMEOUT 180)
# Typed engine packets against the entries through their stubs.
nx_test(nx_nvn_engine_packets_test SOURCES engine_packets_test.cpp
        DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables nx_test_support)
nx_test_run(nx_nvn_engine_packets_off_test EXECUTABLE nx_nvn_engine_packets_test
            ARGS --gtest_filter=EngineModeOffTest.*:EnginePacketsTest.*
            ENV VORELIN_VULKAN_ENGINE_DRAW=0)
# Eight recorders with every producer hook on and one replay checking every
# packet, under Wine's heap checking.
nx_test(nx_nvn_producer_stress_test SOURCES producer_stress_test.cpp
        DEPS nx_nvn_list_replay nx_nvn_shader nx_skin_units nx_fast_draw_units HEAPCHECK TIMEOUT 180
        ENV VORELIN_VULKAN_PRODUCER_RASTER=1 VORELIN_VULKAN_PRODUCER_CLEARS=1
            VORELIN_VULKAN_PRODUCER_PIPELINE=1 VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=1)
# The same list into a real command buffer under each producer mode.
nx_test(nx_nvn_list_replay_vulkan_test SOURCES list_replay_vulkan_test.cpp
        DEPS nx_nvn_list_replay nx_nvn_shader nx_test_support
             nx_skin_units nx_fast_draw_units VULKAN TIMEOUT 120
        ENV VORELIN_VULKAN_PRODUCER_TARGETS=0 VORELIN_VULKAN_PRODUCER_CLEARS=0)
foreach(mode 1 2)
    nx_test_run(nx_nvn_list_replay_vulkan_mode${mode}_test
                EXECUTABLE nx_nvn_list_replay_vulkan_test VULKAN
                ENV VORELIN_VULKAN_PRODUCER_TARGETS=${mode} VORELIN_VULKAN_PRODUCER_CLEARS=${mode}
                    VORELIN_VULKAN_PRODUCER_RASTER=${mode} VORELIN_VULKAN_PRODUCER_PIPELINE=${mode}
                    VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=${mode})
endforeach()
