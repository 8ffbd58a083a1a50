# Native materials: texture handles at the replay mark, the publisher's
# reading side, buffer sources with static uniform extents, and the texture
# gather.
target_sources(nx_nvn_draw PRIVATE material_switches.cpp pool_lookup.cpp texture_handles.cpp
    uniform_extents.cpp)
