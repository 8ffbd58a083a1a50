# Compute pipelines and storage-image views, above the pipelines and the
# draw-time textures.
nx_library(nx_nvn_compute SOURCES compute_pipeline.cpp storage_images.cpp
           DEPS nx_nvn_pipelines nx_nvn_draw_textures)
