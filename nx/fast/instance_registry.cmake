# The instance upload registry: a library of its own over the command
# recording's layouts, so its tests and the probe build without the rest of
# the folder.
nx_library(nx_fast_instances SOURCES instance_registry.cpp)
target_link_libraries(nx_fast PUBLIC nx_fast_instances)
nx_pin_float_arithmetic(nx_fast_instances)
# The registry copies and zeroes 344- to 384-byte records several times an
# upload; string instructions start too slowly for blocks that size.
set_source_files_properties(instance_registry.cpp instance_hooks.cpp PROPERTIES COMPILE_OPTIONS
                            "-mmemcpy-strategy=vector_loop:-1:noalign;-mmemset-strategy=vector_loop:-1:noalign")
