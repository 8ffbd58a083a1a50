# The player pads handed to the input feeder of the hid shared memory.
target_sources(nx_plat PRIVATE input_link.cpp)
target_link_libraries(nx_plat PUBLIC nx_hle)
