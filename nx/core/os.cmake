nx_library(nx_core_os SOURCES os_time.cpp os_files.cpp os_platform.cpp)
