# The fast paths' answers to the draw path, installed from a static object:
# an object library of its own, linked whole by the program and the tests
# that replay draws (the folder's other registering units stay out of them).
add_library(nx_fast_draw_units OBJECT draw_hooks.cpp)
target_link_libraries(nx_fast_draw_units PUBLIC nx_fast nx_fast_reads nx_fast_staging nx_nvn_draw)
