# Reflection and each SPIR-V rewrite on a generated 1 MiB module, against a
# walk that reads every word of it.
nx_bench(nx_nvn_shader_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader_bench.cpp DEPS nx_nvn_shader)
