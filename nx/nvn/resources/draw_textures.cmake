# Draw-time texture resources: image leases, dummy images, queued texel
# writes, readiness, prepare and the view caches. Above the GPU images.
nx_library(nx_nvn_draw_textures SOURCES
    image_leases.cpp
    dummy_images.cpp
    texel_writes.cpp
    texture_prepare.cpp
    texture_views.cpp
    draw_texture_switches.cpp
    DEPS nx_nvn_images nx_nvn_uploads nx_settings)
