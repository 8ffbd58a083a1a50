# The operating-system layer: timer sleep, monotonic clock, UTF-8 files and
# folders, the data root and the settings it forwards.
target_sources(nx_core PRIVATE os_time.cpp os_files.cpp os_platform.cpp os_settings.cpp
                               private_mapping.cpp)
