# RomFS read throughput of the asset pack: cache hits and misses beside memcpy and zlib.
nx_bench(nx_assets_pack_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pack_bench.cpp
    DEPS nx_assets nx_packwriter nx_test_support ZLIB::ZLIB)
