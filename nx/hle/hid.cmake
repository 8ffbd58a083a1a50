# The hid shared memory (handle 301) and the feeder that writes the host
# pads into it every 16 ms; the platform layer hands in its pad poll.
target_sources(nx_hle PRIVATE hid_memory.cpp hid_feeder.cpp hid_switches.cpp)
