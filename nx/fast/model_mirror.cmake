# The guest model object table, the character-model mirror and the attached
# model's registry: a library of their own over the guarded reads, so the
# tests, the probe and the benchmark need nothing else of the folder.
nx_library(nx_fast_model_mirror SOURCES model_table.cpp model_mirror.cpp constants_links.cpp slot_index.cpp
           model_attachment.cpp angle_smoother.cpp
           DEPS nx_fast_guest_reads nx_recursive_lock)
target_link_libraries(nx_fast PUBLIC nx_fast_model_mirror)
nx_pin_float_arithmetic(nx_fast_model_mirror)
