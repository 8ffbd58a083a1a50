# Producer packets at record time and the replay's producer state. The hooks
# sit in the command library; the unit that installs them, with the vertex
# formats' integer classes of the shader layer, is in nx/nvn/shader.
target_sources(nx_nvn_cmd PRIVATE producer_packets.cpp producer_state.cpp)
