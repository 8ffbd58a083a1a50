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

# The unit that installs the three families from a static object: linked whole
# by the program, since a static library would drop it. Tests install the
# families themselves, or their own devices.
add_library(nx_plat_units OBJECT controller_sources_install.cpp)
target_link_libraries(nx_plat_units PUBLIC nx_plat)
