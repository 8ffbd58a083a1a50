# The queue and sync entries through their stubs, on the software driver.
# Switches are read once per process: the replay thread on and off, and the
# loose CPU waits, are runs of their own.
nx_test(nx_nvn_queue_test SOURCES queue_test.cpp
        DEPS nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units guest_tables nx_test_support nx_nvn_gpu_diag
             nx_nvn_vulkan_test_support nx_skin_units
        ENV NX_REPLAY_THREAD=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_queue_inline_test EXECUTABLE nx_nvn_queue_test
            ARGS --gtest_filter=QueueEntries.*
            ENV NX_REPLAY_THREAD=0 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_queue_sync_loose_test EXECUTABLE nx_nvn_queue_test
            ARGS --gtest_filter=QueueEntries.*:SyncLoose.*
            ENV NX_REPLAY_THREAD=1 NX_SYNC_LOOSE=1 VULKAN TIMEOUT 120)
# On asynchronous frame slots with the timeline SyncWait, stress included.
nx_test_run(nx_nvn_queue_async_test EXECUTABLE nx_nvn_queue_test
            ENV NX_REPLAY_THREAD=1 NX_ASYNC_GPU=2 NX_GPU_TIMELINE_SYNC=1 VULKAN TIMEOUT 120)
# The submit audit block's counters, read by a second process.
add_dependencies(nx_nvn_queue_test shared_block_reader)
nx_test_run(nx_nvn_queue_audit_test EXECUTABLE nx_nvn_queue_test
            ARGS --gtest_filter=SubmitAuditCounters.*
            ENV NX_REPLAY_THREAD=1 VORELIN_SUBMIT_AUDIT=1 VULKAN TIMEOUT 120)
# The GPU busy profile, timed on asynchronous frame slots and idle without.
nx_test_run(nx_nvn_queue_gpu_busy_test EXECUTABLE nx_nvn_queue_test
            ARGS --gtest_filter=QueueEntries.TheGpuBusy*
            ENV NX_REPLAY_THREAD=1 NX_ASYNC_GPU=2 NX_GPU_PROFILE=3 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_queue_gpu_busy_sync_test EXECUTABLE nx_nvn_queue_test
            ARGS --gtest_filter=QueueEntries.TheGpuBusy*
            ENV NX_REPLAY_THREAD=1 NX_GPU_PROFILE=3 VULKAN TIMEOUT 120)
