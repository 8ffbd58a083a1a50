# The shared texture watch hashes textures the CPU writes behind the host's
# back, or asks the heap's write watch: above the GPU images and the uploads.
nx_library(nx_nvn_texture_watch SOURCES shared_texture_watch.cpp DEPS nx_nvn_images nx_nvn_uploads)
