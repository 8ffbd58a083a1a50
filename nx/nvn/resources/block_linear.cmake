# Block-linear texture layout: storage sizes and untiling.
target_sources(nx_nvn_resources PRIVATE block_linear.cpp)
