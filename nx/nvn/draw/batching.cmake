# Block-draw batching over the pipeline templates.
nx_library(nx_nvn_draw_batches SOURCES draw_batches.cpp DEPS nx_nvn_templates nx_nvn_draw)
