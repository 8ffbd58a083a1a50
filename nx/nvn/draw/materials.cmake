# Native materials: texture handles at the replay mark, the publisher's
# reading side, buffer sources with static uniform extents, and the texture
# gather.
target_sources(nx_nvn_draw PRIVATE material_switches.cpp pool_lookup.cpp texture_handles.cpp
    uniform_extents.cpp buffer_sources.cpp texture_gather.cpp)
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_compute)
# Image materials append the textures they use to the submission's native
# bindings, which the transfer replay keeps.
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_cmd_replay)
# The static-extent analysis alone, for the shader probe.
nx_library(nx_nvn_uniform_extents SOURCES uniform_extent_analysis.cpp DEPS nx_nvn_shader)
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_uniform_extents)
