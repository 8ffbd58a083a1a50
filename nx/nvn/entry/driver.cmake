# Name resolution through the guest driver and its trace, the native getters
# with their verification mode, the device queries and the display layer.
target_sources(nx_nvn_entry PRIVATE
    driver_proc.cpp
    driver_switches.cpp
    device_queries.cpp
    native_getters.cpp
    state_getters.cpp)

# The registering unit of those entries, linked whole by the program, its
# tests and tools (apart from nx_nvn_entry_units: the bridge's tests register
# a loader of their own).
add_library(nx_nvn_device_units OBJECT proc_entries.cpp)
target_link_libraries(nx_nvn_device_units PUBLIC nx_nvn_entry)
