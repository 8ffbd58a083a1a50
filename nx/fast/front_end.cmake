# The engine front end's host replacements, their per-thread block and the
# seam through which the game's own translations are bound as fallbacks.
target_sources(nx_fast PRIVATE front_end.cpp front_end_binding.cpp front_end_state.cpp
                               front_end_fixed_state.cpp state_decoders.cpp)
