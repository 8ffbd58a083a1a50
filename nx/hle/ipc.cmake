# IPC messages, sessions, the service manager and the emulated system services.
# Services of other units plug in through nx::hle::register_service.
nx_library(nx_hle
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ipc_message.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ipc_reply.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ipc_stage.cpp
        ${CMAKE_CURRENT_LIST_DIR}/service_names.cpp
        ${CMAKE_CURRENT_LIST_DIR}/builtin_services.cpp
        ${CMAKE_CURRENT_LIST_DIR}/services_basic.cpp
        ${CMAKE_CURRENT_LIST_DIR}/service_time.cpp
        ${CMAKE_CURRENT_LIST_DIR}/service_account.cpp
        ${CMAKE_CURRENT_LIST_DIR}/service_nifm.cpp
    DEPS nx_core nx_core_thread)
