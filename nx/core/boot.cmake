# The guest address space, the boot and the fault reporting around it.
target_sources(nx_core PRIVATE address_space.cpp guest_memory.cpp boot.cpp)
