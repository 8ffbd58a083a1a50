# The transform snapshot of uniform-buffer binds.
target_sources(nx_nvn_cmd PRIVATE transform_snapshot.cpp)
