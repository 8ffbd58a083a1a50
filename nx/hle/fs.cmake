# The file-system service: the save file system on "save.dat" (plain host
# code) and fsp-srv on top of it with the game's RomFS.
target_sources(nx_hle PRIVATE fs_result.cpp fs_save.cpp fs_romfs.cpp fs_service.cpp)
target_link_libraries(nx_hle PUBLIC nx_assets)
