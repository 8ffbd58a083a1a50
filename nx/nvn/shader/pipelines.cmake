# Pipelines: descriptor-set and pipeline layouts, the pipeline cache file,
# shader modules and graphics pipelines. A library of its own since it sits
# above the Vulkan context, which the rest of the folder does not need.
nx_library(nx_nvn_pipelines SOURCES
    pipeline_switches.cpp
    layout_device.cpp
    pipeline_layout.cpp
    pipeline_cache.cpp
    shader_modules.cpp
    graphics_pipeline.cpp
    DEPS nx_nvn_shader nx_nvn_cmd nx_nvn_vulkan)
