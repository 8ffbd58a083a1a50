# The submit-start and submit-end hooks and the pass and draw statistics.
target_sources(nx_nvn_draw PRIVATE submit_hooks.cpp)
