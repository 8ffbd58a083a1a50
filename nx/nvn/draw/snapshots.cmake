# Programs come from the shader records.
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_shader)
# The snapshot versions of published pools and their pruner, which the
# program's wiring installs.
target_sources(nx_nvn_draw PRIVATE snapshot_versions.cpp)
