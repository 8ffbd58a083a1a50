# The settings store and vorelin-settings.ini.
target_sources(nx_app PRIVATE
    settings.cpp
    settings_bindings.cpp
    settings_file.cpp
    settings_ini.cpp
    settings_load.cpp
    settings_rates.cpp
    settings_record.cpp
    settings_store.cpp
    settings_switches.cpp)
