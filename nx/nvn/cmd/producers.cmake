# Producer packets at record time and the replay's producer state. The hooks
# sit in the command library; the unit that installs them takes the vertex
# formats' integer classes from the shader layer, so it is an object library
# of its own that the program links.
target_sources(nx_nvn_cmd PRIVATE producer_packets.cpp producer_state.cpp)
add_library(nx_nvn_producer_units OBJECT producer_units.cpp)
target_link_libraries(nx_nvn_producer_units PUBLIC nx_nvn_cmd nx_nvn_shader)
