# The character-model mirror's hooks in the graphics layer (its forget calls
# and the transform lookup), set from a static object: linked whole with the
# folder's other registering unit.
target_sources(nx_fast_units PRIVATE mirror.cpp)
target_link_libraries(nx_fast_units PUBLIC nx_nvn_resources)
