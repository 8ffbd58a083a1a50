#The guest address space, the boot and the fault reporting around it.The
#address - space half needs nothing else; the boot needs the dispatcher and the
#asset pack.
nx_library(
    nx_core_boot SOURCES address_space.cpp guest_memory.cpp boot.cpp DEPS nx_core nx_core_thread nx_assets_pack)
