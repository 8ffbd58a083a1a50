# The settings store, its records and vorelin-settings.ini.
target_sources(nx_settings PRIVATE
    settings.cpp
    settings_bindings.cpp
    settings_file.cpp
    settings_ini.cpp
    settings_load.cpp
    settings_rates.cpp
    settings_record.cpp
    settings_store.cpp
    settings_switches.cpp)
target_link_libraries(nx_settings PUBLIC nx_core)
