# Blocks of named shared memory that outside tools read while the game runs:
# the per-present capture and the submit audit.
target_sources(nx_nvn_diag PRIVATE perf_capture.cpp submit_audit.cpp)
target_link_libraries(nx_nvn_diag PUBLIC nx_core)
