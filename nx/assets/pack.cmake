# The asset pack reader and the ZIP/ZIP64 reader under it.
target_sources(nx_assets PRIVATE zip_reader.cpp asset_pack.cpp pack.cpp)
target_link_libraries(nx_assets PUBLIC ZLIB::ZLIB)
