#The upload signature cache, beside the GPU images whose uploads it keys.
target_sources(nx_nvn_images PRIVATE upload_signatures.cpp)
