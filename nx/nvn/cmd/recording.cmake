# Command records and lists, command buffers, list storage and command
# handles.
target_sources(nx_nvn_cmd PRIVATE
    cmd_switches.cpp
    command_buffer.cpp
    command_handles.cpp
    list_storage.cpp
    record.cpp)
# The recording entries' bodies: targets and clears, binds, draws, state
# objects, depth/stencil values and the fixed-function conversion.
target_sources(nx_nvn_cmd PRIVATE
    bind_entries.cpp
    deferred_binds.cpp
    depth_stencil.cpp
    draw_entries.cpp
    fixed_function.cpp
    state_binds.cpp
    target_entries.cpp)
