# The command-buffer host entries register from a static object that nothing
# references: linked whole by whatever links them (the program, its tests and
# tools), since a static library would drop them.
add_library(nx_nvn_cmd_units OBJECT command_buffer_entries.cpp recording_entries.cpp)
target_link_libraries(nx_nvn_cmd_units PUBLIC nx_nvn_cmd nx_nvn_entry_units)
