#The hooks the game's own code calls to keep the model table and the
#character - model mirror in step, with the facing angle's smoothing.
target_sources(nx_fast PRIVATE mirror_hooks.cpp)
