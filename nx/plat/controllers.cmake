# Controllers: DualSense over Raw Input, Windows.Gaming.Input, and XInput as the
# fallback, each feeding the input poll as a device source. XInput is loaded
# at run time from the system folder, so no XInput library is linked.
target_sources(nx_plat PRIVATE
    com_apartment.cpp
    controller_sources.cpp
    dualsense.cpp
    raw_input_source.cpp
    wgi_controllers.cpp
    xinput_pads.cpp)
target_link_libraries(nx_plat PUBLIC runtimeobject ole32)
