# Texture upload (untile, stage, record) against memcpy, and a Vulkan sampler
# cache hit against a plain unordered_map lookup.
nx_bench(nvn_upload_bench SOURCES upload_bench.cpp DEPS nx_nvn_images nx_nvn_submission guest_driver
         guest_tables)
