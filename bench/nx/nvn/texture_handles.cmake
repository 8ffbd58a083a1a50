# A handle-cache hit against the direct resolution at a mark, a publisher
# lookup against the pool history at a mark, and the static-extent analysis
# against a walk over the same words.
nx_bench(nx_nvn_texture_handles_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_handles_bench.cpp
         DEPS nx_nvn_draw nx_skin_units nx_fast_draw_units)
