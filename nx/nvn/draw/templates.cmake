# Pipeline templates of block-draw batching: the candidate shaders and their
# instancing rewrite, the template and admission tables, capture and
# preparation of the instanced variant, with the small per-draw services
# beside them. Above the draw path's replay state and the native pipelines.
nx_library(nx_nvn_templates SOURCES
    batch_candidates.cpp
    instance_rewrite.cpp
    template_switches.cpp
    pipeline_templates.cpp
    draw_services.cpp
    DEPS nx_nvn_native_pipelines nx_nvn_draw nx_nvn_shader)
