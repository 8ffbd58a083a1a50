nx_bench(nx_nvn_cmd_clear_transfer_bench SOURCES clear_transfer_bench.cpp
         DEPS nx_nvn_cmd_replay guest_driver guest_tables)
