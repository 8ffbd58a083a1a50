# Memory pools, buffers and the GPU address space.
target_sources(nx_nvn_resources PRIVATE memory_pool.cpp pool_hooks.cpp)
# Their host entries register from a static object that nothing references:
# linked whole by whatever links them.
add_library(nx_nvn_pool_units OBJECT pool_entries.cpp)
target_link_libraries(nx_nvn_pool_units PUBLIC nx_nvn_resources nx_nvn_entry_units)
# Uploads of guest ranges with reuse inside an upload generation; they write
# into the Vulkan upload buffer.
nx_library(nx_nvn_uploads SOURCES upload_reuse.cpp watched_geometry.cpp DEPS nx_nvn_resources nx_nvn_vulkan)
