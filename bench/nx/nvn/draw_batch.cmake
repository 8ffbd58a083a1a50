# Block-draw batching on and off: 10,000 block draws per frame, recorded,
# and recorded plus executed. The shaders are the batching tests' own.
nx_bench(nx_nvn_draw_batch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_batch_bench.cpp
         DEPS nx_nvn_draw_batches)
add_dependencies(nx_nvn_draw_batch_bench nx_nvn_template_shaders)
