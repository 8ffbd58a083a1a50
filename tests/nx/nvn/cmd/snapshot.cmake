# The transform snapshot of uniform-buffer binds against installed mirror
# records.
nx_test(nx_nvn_transform_snapshot_test SOURCES transform_snapshot_test.cpp DEPS nx_fast)
