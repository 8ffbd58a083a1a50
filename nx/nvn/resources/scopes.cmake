# The per-submission scopes: image leases and texture bindings live in them.
target_sources(nx_nvn_resources PRIVATE submit_scopes.cpp)
