# The host window behind the guest's display layer: a registering unit, linked
# whole by the program and the tests that open the display.
add_library(nx_plat_display_units OBJECT display_window.cpp)
target_link_libraries(nx_plat_display_units PUBLIC nx_plat)
