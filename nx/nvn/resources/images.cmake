# GPU images: the Vulkan image of each texture, its sharing, parking, aging
# and staging, and texture upload. Above the Vulkan context, like the uploads.
nx_library(nx_nvn_images SOURCES gpu_image.cpp image_switches.cpp texture_upload.cpp image_prompt_art.cpp
           sampler_cache.cpp
           DEPS nx_nvn_resources nx_nvn_vulkan nx_plat)
