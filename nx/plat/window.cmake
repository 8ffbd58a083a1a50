# The game window and its message thread.
target_sources(nx_plat PRIVATE window_switches.cpp)
target_link_libraries(nx_plat PUBLIC nx_core nx_app nx_pace nx_dev nx_nvn_entry)
