# Graphics object registry: host objects by guest address, retirement by
# object-change mark, typed lookups with per-thread caches, lock order checks.
target_sources(nx_nvn_entry PRIVATE
    object_registry.cpp
    object_thread_state.cpp)
target_link_libraries(nx_nvn_entry PUBLIC nx_core)
