# Command records and lists, command buffers, list storage and command
# handles.
target_sources(nx_nvn_cmd PRIVATE
    cmd_switches.cpp
    command_buffer.cpp
    command_handles.cpp
    list_storage.cpp
    monotonic_clock.cpp
    record.cpp)
