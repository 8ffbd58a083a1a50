# The file-system service: the save file system on "save.dat" (host code
# alone) and fsp-srv on top of it with the game's RomFS.
nx_library(nx_hle_save
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fs_result.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fs_save.cpp
    DEPS nx_dev)
nx_library(nx_hle_fs
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fs_romfs.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fs_service.cpp
    DEPS nx_hle_save nx_hle nx_assets_pack nx_core)
