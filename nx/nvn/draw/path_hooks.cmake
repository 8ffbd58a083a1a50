# What the draw path asks of CPU skinning and the native fast paths, which
# sit above it and set the hooks.
target_sources(nx_nvn_draw PRIVATE skinning_hooks.cpp fast_path_hooks.cpp)
