# Frame dumps requested through a file in the data folder, and which presents
# are dump frames.
target_sources(nx_nvn_diag PRIVATE frame_dump_watcher.cpp)
target_link_libraries(nx_nvn_diag PUBLIC nx_nvn_entry)
# The captures and dumps read GPU images back: above the images. The
# submission's stages that run them are installed from nx/nvn/queue
# (nx_nvn_dump_units).
nx_library(nx_nvn_dumps SOURCES frame_dumps.cpp draw_snapshots.cpp
           DEPS nx_nvn_images nx_nvn_diag nx_nvn_gpu_diag nx_nvn_traces)
# The replay traces read the replay state, shader records and GPU images.
nx_library(nx_nvn_traces
           SOURCES replay_traces.cpp frame_signature.cpp compute_traces.cpp trace_text.cpp
                   fs_swap_skip.cpp
           DEPS nx_nvn_images nx_nvn_draw nx_nvn_shader)
