#Key and button names and the tutorial messages rebuilt around the player's
#bindings; the voice - over cut they arm.
target_sources(nx_plat PRIVATE key_names.cpp tutorial.cpp voice_cut.cpp)
