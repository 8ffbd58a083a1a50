# Graphics object registry: host objects by guest address, retirement by
# object-change mark, typed lookups with per-thread caches, lock order checks.
target_sources(nx_nvn_entry PRIVATE
    object_registry.cpp
    object_thread_state.cpp)
target_link_libraries(nx_nvn_entry PUBLIC nx_core)
# The lock order check runs in every build but Release; users compile the
# inline half of it, so they see the same setting.
target_compile_definitions(nx_nvn_entry PUBLIC
    NX_LOCK_ORDER_CHECK=$<IF:$<CONFIG:Release>,0,1>)
