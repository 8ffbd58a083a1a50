# The guest-object mirror. It installs its forget hooks from a static object
# that nothing references: linked whole, with the snapshot sources.
target_sources(nx_fast_units PRIVATE mirror.cpp)
