# The guest-object mirror.
target_sources(nx_fast PRIVATE mirror.cpp)
