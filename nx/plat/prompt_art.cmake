# Prompt art: the game's button prompt textures recognised as they are
# uploaded, and their replacements composed for the player's input.
target_sources(nx_plat PRIVATE prompt_artwork.cpp prompt_compose.cpp)
target_link_libraries(nx_plat PUBLIC nx_settings)
set_source_files_properties(prompt_compose.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
