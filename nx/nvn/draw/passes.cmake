# Render passes: lazy begin and end, barriers and the deferred resolves of
# multisampled passes.
target_sources(nx_nvn_draw PRIVATE render_pass.cpp pass_switches.cpp)
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_images nx_nvn_draw_textures)
