# IPC messages, sessions, the service manager and the emulated system services.
# Services of other units plug in through nx::hle::register_service.
target_sources(nx_hle PRIVATE
    ipc_message.cpp
    ipc_reply.cpp
    ipc_guest_buffer.cpp
    ipc_stage.cpp
    service_names.cpp
    builtin_services.cpp
    services_basic.cpp
    service_time.cpp
    service_account.cpp
    service_nifm.cpp)
target_link_libraries(nx_hle PUBLIC nx_core)
