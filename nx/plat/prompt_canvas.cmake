# The prompt drawing kit and its BC3 blocks; exact float rounding, so the
# composed art is the same from every build.
target_sources(nx_plat PRIVATE prompt_canvas.cpp prompt_bc3.cpp)
set_source_files_properties(prompt_canvas.cpp prompt_bc3.cpp PROPERTIES COMPILE_OPTIONS
                            -ffp-contract=off)
