# A warm sampled-view request against the view map it fronts.
nx_bench(nx_nvn_draw_textures_bench SOURCES draw_textures_bench.cpp DEPS nx_nvn_draw_textures)
