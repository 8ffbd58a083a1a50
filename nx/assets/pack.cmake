# The asset pack reader and the ZIP/ZIP64 reader under it.
nx_library(nx_assets_pack
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp
        ${CMAKE_CURRENT_LIST_DIR}/asset_pack.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pack.cpp
    DEPS ZLIB::ZLIB)
