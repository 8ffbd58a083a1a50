# The native pipeline memo against GetReplayPipeline and a plain word-key
# map, and the descriptor byte cache against a 64-byte copy.
nx_bench(nx_nvn_native_pipeline_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_pipeline_bench.cpp
         DEPS nx_nvn_native_pipelines nx_skin_units nx_fast_draw_units)
