# Start-up hands the platform layer's voice and pads to the guest services.
target_link_libraries(nx_app PUBLIC nx_plat)
