# The recognised atlas's patch, called at the entry of the game's DDS loader.
target_sources(nx_fast_guest_reads PRIVATE texture_patch.cpp)
