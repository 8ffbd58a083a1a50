# Block-draw batching over the pipeline templates, and its hooks into the
# draw replay.
nx_library(nx_nvn_draw_batches SOURCES draw_batches.cpp batch_hooks.cpp
    DEPS nx_nvn_templates nx_nvn_draw nx_nvn_draw_replay)
