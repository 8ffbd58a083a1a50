# The entry registry, the call bridge between guest code and host entries,
# the entry checks and the per-thread graphics block.
target_sources(nx_nvn_entry PRIVATE
    entry_registry.cpp
    graphics_bridge.cpp
    graphics_thread_state.cpp
    entry_checks.cpp)
target_link_libraries(nx_nvn_entry PUBLIC nx_core)

# Units that register from static objects, which nothing references: linked
# whole by whatever links them (the program, its tests and tools), since a
# static library would drop them.
add_library(nx_nvn_entry_units OBJECT bridge_install.cpp)
target_link_libraries(nx_nvn_entry_units PUBLIC nx_nvn_entry)
