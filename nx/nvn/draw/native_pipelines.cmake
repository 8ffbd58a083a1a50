# Native pipeline definitions and their key, the producer checks and draw
# depth, the replay pipelines, the native pipeline memo and the
# descriptor-buffer payloads (which take this folder's layout records).
# Above the draw path's replay state and the Vulkan context.
nx_library(nx_nvn_native_pipelines SOURCES
    native_pipeline.cpp
    producer_checks.cpp
    replay_pipeline.cpp
    pipeline_memo.cpp
    descriptor_payload.cpp
    DEPS nx_nvn_pipelines nx_nvn_draw nx_nvn_uploads nx_nvn_vulkan nx_nvn_shader nx_nvn_resources nx_nvn_entry)
