# The replay of compute dispatches.
target_sources(nx_nvn_draw PRIVATE dispatch_replay.cpp)
