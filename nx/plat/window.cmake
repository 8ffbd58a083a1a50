# The game window and its message thread.
target_sources(nx_plat PRIVATE
    caption.cpp
    platform_seams.cpp
    window.cpp
    window_modes.cpp
    window_proc.cpp
    window_switches.cpp)
target_link_libraries(nx_plat PUBLIC nx_core nx_settings nx_pace nx_dev nx_nvn_entry nx_nvn_diag)
