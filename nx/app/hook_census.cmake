# The hook census the program prints under NX_HOOK_CENSUS, against its list
# of the hooks that wait for subsystems not built yet.
target_sources(nx_app PRIVATE hook_census_report.cpp waiting_hooks.cpp)
