# The render packet walk, its census and the five packet handler replacements.
target_sources(nx_fast PRIVATE render_packets.cpp packet_handlers.cpp)
