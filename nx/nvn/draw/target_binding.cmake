# A pass's targets resolved through the submission's image leases.
target_sources(nx_nvn_draw PRIVATE native_target_binding.cpp)
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_draw_textures)
