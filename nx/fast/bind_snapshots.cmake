# The folder's registering units (the buffer binds' snapshot sources here,
# the mirror's forget hooks in mirror.cmake), installed from static objects:
# linked whole by the program and the tests that want them.
add_library(nx_fast_units OBJECT bind_snapshots.cpp)
target_link_libraries(nx_fast_units PUBLIC nx_fast nx_pace nx_nvn_cmd)
