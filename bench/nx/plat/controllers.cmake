# One Windows.Gaming.Input scan of the input poll, with Wine's real factory
# (no controllers) and with four fake controllers, against the least the scan
# must do: one fetch of the controller collection and its size.
nx_bench(nx_plat_controllers_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/controllers_bench.cpp
    DEPS nx_plat)
