# Snapshot versions of published pools; programs come from the shader records.
target_sources(nx_nvn_draw PRIVATE snapshot_versions.cpp)
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_shader)
