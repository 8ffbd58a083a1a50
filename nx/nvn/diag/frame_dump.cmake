# Frame dumps requested through a file in the data folder.
target_sources(nx_nvn_diag PRIVATE frame_dump_watcher.cpp)
