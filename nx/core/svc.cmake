# Kernel calls: the router, system information, the debug break and the
# memory calls over the fixed guest address space.
set(VORELIN_PROGRAM_ID "0x0100000000000000" CACHE STRING
    "Program id of the game build the guest data belongs to")
target_sources(nx_core PRIVATE svc.cpp svc_info.cpp svc_memory.cpp svc_query.cpp svc_handles.cpp)
set_source_files_properties(svc_info.cpp PROPERTIES
    COMPILE_DEFINITIONS VORELIN_PROGRAM_ID=${VORELIN_PROGRAM_ID}ULL)
target_link_libraries(nx_core PUBLIC bcrypt)
