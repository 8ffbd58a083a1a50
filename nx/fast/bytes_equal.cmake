# Byte-range equality for the memos that compare palettes and vertex data per draw.
target_sources(nx_fast PRIVATE bytes_equal.cpp)
