# Kernel calls: the router, system information, the debug break and the
# memory calls over the fixed guest address space.
set(VORELIN_PROGRAM_ID "0x0100000000000000" CACHE STRING
    "Program id of the game build the guest data belongs to")
nx_library(nx_core_svc
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/svc.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_info.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_memory.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_query.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_handles.cpp
    DEPS nx_core_boot nx_core nx_core_thread nx_hle bcrypt)
target_compile_definitions(nx_core_svc PRIVATE VORELIN_PROGRAM_ID=${VORELIN_PROGRAM_ID}ULL)
