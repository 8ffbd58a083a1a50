#The character - model mirror at the game's draw sites and the transform
#lookup; its hooks are set from mirror.cpp, linked whole.
target_sources(nx_fast PRIVATE mirror_draw.cpp)
