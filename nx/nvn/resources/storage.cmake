# Texture-builder fields through the guest driver, and texture storage sizes.
target_sources(nx_nvn_resources PRIVATE texture_storage.cpp)
