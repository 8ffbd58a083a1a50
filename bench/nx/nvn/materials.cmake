# A memo hit against a map lookup, a linked draw with plans and memo hits
# against plans and memo off, a descriptor-set cache hit against making the
# set.
nx_bench(nx_nvn_materials_bench SOURCES materials_bench.cpp DEPS nx_nvn_draw
                                                                 nx_skin_units nx_fast_draw_units)
