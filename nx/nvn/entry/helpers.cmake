nx_library(nx_nvn_helpers
    SOURCES render_log.cpp graphics_error.cpp graphics_memory.cpp render_thread_boost.cpp
            platform_hooks.cpp init_once.cpp switches.cpp)
