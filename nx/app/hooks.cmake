# The game-side settings hooks: the game's options and intro progress kept in
# step with the settings store.
nx_library(nx_app_hooks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_settings_hooks.cpp
    DEPS nx_app_settings nx_dev)
