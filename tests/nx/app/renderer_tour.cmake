# The renderer tour's soak: the sample with the tour linked, 3,000 frames in
# each submit mode (and with render-pass objects), in children of this
# executable under the validation layer. Each mode is a run of its own (a
# switch is read once per process).
set(tour_filter --gtest_filter=SubmitModes/RendererTour.HoldsFrameAfterFrame)
nx_test(nx_app_renderer_tour_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_tour_test.cpp
    DEPS nx_app guest guest_tour nx_core nx_nvn_entry_units nx_nvn_cmd_units
         nx_nvn_device_units nx_nvn_texture_units nx_runtime_wiring_units nx_fast_units
         nx_nvn_queue_units nx_nvn_pool_units nx_nvn_program_units nx_nvn_producer_units
         nx_nvn_list_replay_units nx_nvn_dump_units nx_nvn_material_writer_units
         nx_plat_control_units nx_renderer_wiring_units
         nx_test_vulkan_ledger nx_test_support psapi nx_skin_units nx_fast_draw_units
    VULKAN TIMEOUT 1500 LABELS sample soak
    ENV GTEST_FILTER=SubmitModes/RendererTour.HoldsFrameAfterFrame/Synchronous)
add_dependencies(nx_app_renderer_tour_test vorelin_sample)
foreach(mode Default ChunkedDraws RenderPassObjects)
    nx_test_run(nx_app_renderer_tour_${mode}_test EXECUTABLE nx_app_renderer_tour_test
                ARGS ${tour_filter}/${mode} VULKAN TIMEOUT 1500 LABELS sample soak)
endforeach()
