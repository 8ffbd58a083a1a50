# The typed engine packets the native fast paths record through.
target_sources(nx_nvn_cmd PRIVATE engine_packets.cpp)
