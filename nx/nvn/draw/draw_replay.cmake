# The cached bind state of the draws, beside the passes that forget it.
target_sources(nx_nvn_draw PRIVATE bind_state.cpp)
# The draw replay: one draw turned into Vulkan commands. A library of its own
# above the pipeline definitions, which sit above the rest of the draw path.
nx_library(nx_nvn_draw_replay SOURCES draw_replay.cpp draw_switches.cpp
    DEPS nx_nvn_draw nx_nvn_native_pipelines nx_nvn_pipelines nx_nvn_cmd_replay)
