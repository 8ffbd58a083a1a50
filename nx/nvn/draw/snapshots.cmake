# Programs come from the shader records.
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_shader)
# The snapshot versions of published pools and their pruner, which installs
# itself from a static object: nothing references the unit, so the program
# and the tests that prune link it whole.
add_library(nx_nvn_snapshot_units OBJECT snapshot_versions.cpp)
target_link_libraries(nx_nvn_snapshot_units PUBLIC nx_nvn_draw)
