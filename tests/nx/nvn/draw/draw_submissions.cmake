# Recorded lists submitted through the program's renderer wiring, one run per
# submit mode: synchronous, asynchronous (the default table's 2), pipelined,
# queued in parts of one draw (asynchronous and pipelined), with every
# uniform staging written back (NX_DRAW_SLOW=u), and pipelined with the GPU
# profile or the zero-draw queries on.
set(draw_submission_deps nx_renderer_wiring_units nx_nvn_queue_units nx_nvn_cmd_units
    nx_nvn_entry_units nx_nvn_list_replay_units nx_nvn_dump_units
    nx_nvn_material_writer_units guest_tables guest_driver nx_nvn_image_test_support
    nx_nvn_shader_test_support nx_test_support)
nx_test(nx_nvn_draw_submissions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_submissions_test.cpp
        DEPS ${draw_submission_deps}
             nx_skin_units nx_fast_draw_units ENV NX_HEADLESS=1 VULKAN TIMEOUT 180)
add_dependencies(nx_nvn_draw_submissions_test nx_nvn_draw_shaders nx_nvn_pipeline_shaders
                 nx_nvn_dispatch_fixtures)
foreach(mode "async|NX_ASYNC_GPU=2|*"
             "pipelined|NX_PIPELINED=2|*"
             "slow_uniforms|NX_DRAW_SLOW=u|DrawSubmissions.ADispatch*:DrawSubmissions.APass*"
             "chunked|NX_ASYNC_GPU=2,NX_SUBMIT_CHUNK_DRAWS=1|DrawSubmissions.APassSplit*"
             "pipelined_chunked|NX_PIPELINED=2,NX_SUBMIT_CHUNK_DRAWS=1|DrawSubmissions.APassSplit*"
             "pipelined_profile|NX_PIPELINED=2,NX_GPU_PROFILE=1|DrawSubmissions.ADispatchThenADraw*"
             "pipelined_zero_draws|NX_PIPELINED=2,NX_ZERO_DRAWS=1|DrawSubmissions.ADispatchThenADraw*")
    string(REPLACE "|" ";" fields "${mode}")
    list(GET fields 0 name)
    list(GET fields 1 switches)
    list(GET fields 2 filter)
    string(REPLACE "," ";" switches "${switches}")
    nx_test_run(nx_nvn_draw_submissions_${name}_test EXECUTABLE nx_nvn_draw_submissions_test
                ARGS --gtest_filter=${filter} ENV NX_HEADLESS=1 ${switches} VULKAN TIMEOUT 180)
endforeach()
