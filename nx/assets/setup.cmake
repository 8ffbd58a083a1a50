# The asset-setup tool launcher and runtime shader translation.
target_sources(nx_assets PRIVATE setup_tool.cpp setup_switches.cpp)
target_link_libraries(nx_assets PUBLIC nx_core)
