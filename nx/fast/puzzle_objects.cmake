# The puzzle-object registry, its hooks and the per-thread draw capture the
# storage binds read.
target_sources(nx_fast PRIVATE puzzle_objects.cpp)
