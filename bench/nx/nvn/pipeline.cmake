# Graphics pipeline lookup against a string-keyed map, and a second run of
# creations over the pipeline cache file. Run from bin/ (the shader fixtures).
nx_bench(nx_nvn_pipeline_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp
         DEPS nx_nvn_pipelines)
add_dependencies(nx_nvn_pipeline_bench nx_nvn_pipeline_shaders)
