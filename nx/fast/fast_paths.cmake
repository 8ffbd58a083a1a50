#The fast paths' captures as the graphics layer queries them.
target_sources(nx_fast PRIVATE fast_paths.cpp)
