nx_bench(nx_nvn_record_bench SOURCES record_bench.cpp DEPS nx_nvn_cmd)
