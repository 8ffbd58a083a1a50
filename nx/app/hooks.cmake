# The game-side settings hooks: the game's options and intro progress kept in
# step with the settings store.
target_sources(nx_app PRIVATE game_settings_hooks.cpp)
target_link_libraries(nx_app PUBLIC nx_dev)
