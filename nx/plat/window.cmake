# The game window and its message thread.
target_sources(nx_plat PRIVATE
    caption.cpp
    platform_seams.cpp
    window.cpp
    window_modes.cpp
    window_proc.cpp
    window_switches.cpp)
target_link_libraries(nx_plat PUBLIC nx_core nx_settings)
# Live-resolution requests, and what the renderer takes from this layer.
target_sources(nx_plat PRIVATE live_resolution_link.cpp renderer_link.cpp)
