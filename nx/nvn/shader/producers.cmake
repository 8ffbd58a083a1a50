# Installs the command layer's producer hooks with this folder's integer
# classes of vertex formats, from a static object: an object library of its
# own that the program links whole.
add_library(nx_nvn_producer_units OBJECT producer_units.cpp)
target_link_libraries(nx_nvn_producer_units PUBLIC nx_nvn_cmd nx_nvn_shader)
