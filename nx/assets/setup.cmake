nx_library(nx_assets_setup SOURCES setup_tool.cpp DEPS nx_core)
