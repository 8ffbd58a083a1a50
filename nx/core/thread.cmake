# Guest threads, waits and sleeping; guest synchronisation; the native
# semaphores of the model-load queue.
nx_library(nx_core_thread
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
        ${CMAKE_CURRENT_LIST_DIR}/thread_sleep.cpp
        ${CMAKE_CURRENT_LIST_DIR}/thread_switches.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
        ${CMAKE_CURRENT_LIST_DIR}/native_semaphore.cpp
    DEPS nx_core nx_core_boot nx_core_os nx_pace nx_app_settings synchronization)
