# Textures: their life from builder to finalisation, kept textures and slot
# copies, queued CPU texel writes, the texture-view reader.
target_sources(nx_nvn_resources PRIVATE textures.cpp texture_view.cpp)
# Where the presented-frame count is read, for the texture trace and watch.
target_sources(nx_nvn_resources PRIVATE presented_frames.cpp)

# The texture and texture-builder storage entries register from a static
# object: linked whole by whatever links them.
add_library(nx_nvn_texture_units OBJECT texture_entries.cpp)
target_link_libraries(nx_nvn_texture_units PUBLIC nx_nvn_resources)
