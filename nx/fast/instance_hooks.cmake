# The background-instance path's places in the motion fan-outs.
target_sources(nx_fast PRIVATE instance_hooks.cpp)
