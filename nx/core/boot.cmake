nx_library(nx_core_boot SOURCES address_space.cpp guest_memory.cpp)
