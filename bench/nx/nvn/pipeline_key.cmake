# The pipeline key hashes against a copy of the same bytes, and a replay-cache
# hit of the program lookup against the shared-lock lookup it fronts.
nx_bench(nx_nvn_pipeline_key_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_key_bench.cpp
         DEPS nx_nvn_shader)
