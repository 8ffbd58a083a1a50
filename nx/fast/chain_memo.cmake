# The chain-uniform memo the skinning-palette entry asks.
target_sources(nx_fast PRIVATE chain_memo.cpp)
