# Shared graphics helpers: render log and its batches, fatal graphics errors,
# the graphics allocator, the render-thread boost and the fixed platform hooks.
target_sources(nx_nvn_entry PRIVATE
    render_log.cpp
    graphics_error.cpp
    graphics_memory.cpp
    render_thread_boost.cpp
    platform_hooks.cpp
    init_once.cpp
    switches.cpp)
