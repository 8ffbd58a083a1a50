# Untiling, ASTC and BC decoding against memcpy and astcenc's own rates.
nx_bench(nvn_texture_bench SOURCES texture_bench.cpp DEPS nx_nvn_resources)
