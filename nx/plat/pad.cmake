# Controller discovery and the merge into two player pads: the device list,
# the device-source seam, keyboard and mouse, and the bench pad.
target_sources(nx_plat PRIVATE
    bench_pad.cpp
    device_source.cpp
    input_activity.cpp
    pad_merge.cpp
    pad_poll.cpp)
target_link_libraries(nx_plat PUBLIC nx_core nx_settings nx_hle)
# The developer picker, which the window and the poll offer their input to.
target_sources(nx_plat PRIVATE picker_link.cpp)
