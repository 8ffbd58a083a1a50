# Snapshot versions of published pools and the program shader lookup.
target_sources(nx_nvn_draw PRIVATE
    snapshot_versions.cpp
    program_shaders.cpp)
