# The start-up sequence (in the library, so tests can drive it) and the
# program itself with the asset-setup tool embedded as its resource 102.
target_sources(nx_app PRIVATE startup.cpp startup_options.cpp default_switches.cpp)
target_link_libraries(nx_app PUBLIC nx_core nx_hle nx_assets nx_dev nx_nvn_submission shell32)

set(setup_tool_exe ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/VorelinAssetSetup.exe)
set(setup_tool_rc ${CMAKE_CURRENT_BINARY_DIR}/setup_tool.rc)
file(WRITE ${setup_tool_rc}.in "102 RCDATA \"${setup_tool_exe}\"\n")
configure_file(${setup_tool_rc}.in ${setup_tool_rc} COPYONLY)
set_source_files_properties(${setup_tool_rc} PROPERTIES OBJECT_DEPENDS ${setup_tool_exe})

# Sets the lower folders' hooks from a static object: linked whole.
add_library(nx_runtime_wiring_units OBJECT ${CMAKE_CURRENT_LIST_DIR}/runtime_wiring.cpp)
target_include_directories(nx_runtime_wiring_units PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(nx_runtime_wiring_units PUBLIC nx_core nx_settings nx_assets nx_hle nx_plat
                      nx_nvn_entry nx_nvn_shader nx_nvn_diag nx_movie nx_pace nx_dev)

# Hands frame pacing the platform's control codes, the option pages the
# settings' game-option bridge and the title sequence the developer start,
# from a static object: linked whole, with the control-code unit it points at.
add_library(nx_pace_wiring_units OBJECT ${CMAKE_CURRENT_LIST_DIR}/pace_wiring.cpp)
target_include_directories(nx_pace_wiring_units PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(nx_pace_wiring_units PUBLIC nx_pace nx_plat nx_options nx_dev nx_app)

# Sets the renderer units' hooks from a static object: linked whole.
add_library(nx_renderer_wiring_units OBJECT ${CMAKE_CURRENT_LIST_DIR}/renderer_wiring.cpp)
target_include_directories(nx_renderer_wiring_units PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(nx_renderer_wiring_units PUBLIC nx_nvn_cmd_replay nx_nvn_draw
                      nx_nvn_draw_replay nx_nvn_list_replay nx_nvn_pipelines
                      nx_nvn_images nx_nvn_draw_textures nx_nvn_texture_watch nx_nvn_gpu_diag
                      nx_nvn_traces nx_nvn_queue nx_nvn_dump_units nx_nvn_diag
                      nx_nvn_draw_batches nx_skin nx_fast nx_fast_staging nx_pace nx_movie nx_dev
                      nx_vkdefer)

add_executable(Vorelin WIN32 ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${setup_tool_rc})
target_include_directories(Vorelin PRIVATE ${PROJECT_SOURCE_DIR})
# The guest code reaches the kernel calls directly.
# One unit a line: each registering unit adds its own.
target_link_libraries(Vorelin PRIVATE
    nx_app
    guest
    nx_core
    nx_nvn_entry_units
    nx_nvn_cmd_units
    nx_nvn_device_units
    nx_nvn_texture_units
    nx_runtime_wiring_units
    nx_fast_units
    nx_nvn_queue_units
    nx_nvn_pool_units
    nx_nvn_program_units
    nx_nvn_producer_units
    nx_nvn_list_replay_units
    nx_nvn_dump_units
    nx_nvn_material_writer_units
    nx_plat_control_units
    nx_pace_wiring_units
    nx_skin_units
    nx_fast_draw_units
    nx_vkbridge_units
    nx_renderer_wiring_units
    nx_options
    guest_options)
target_link_options(Vorelin PRIVATE -municode)
add_dependencies(Vorelin VorelinAssetSetup)
