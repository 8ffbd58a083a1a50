# The transform snapshot of uniform-buffer binds against installed mirror
# records (the instance match behind them reaches the puzzle registry, whose
# game calls need the guest tables).
nx_test(nx_nvn_transform_snapshot_test SOURCES transform_snapshot_test.cpp DEPS nx_fast guest_tables)
