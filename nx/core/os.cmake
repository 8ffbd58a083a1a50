nx_library(nx_core_os SOURCES os_time.cpp os_files.cpp os_platform.cpp os_settings.cpp
           DEPS nx_app_settings)
