# Guest threads, waits and sleeping; guest synchronisation; the native
# semaphores of the model-load queue.
target_sources(nx_core PRIVATE
    thread.cpp
    thread_sleep.cpp
    thread_switches.cpp
    sync.cpp
    native_semaphore.cpp)
target_link_libraries(nx_core PUBLIC synchronization)
