# The guarded reads of the game's structures and the recognised atlas patch:
# a library of their own over the pacing folder's guarded copy and fused
# multiply-add, so the tests and tools need nothing else of the folder.
nx_library(nx_fast_guest_reads SOURCES guarded_reads.cpp DEPS nx_pace)
target_link_libraries(nx_fast PUBLIC nx_fast_guest_reads)
# The label's coverage is compared with the formula's own bits.
nx_pin_float_arithmetic(nx_fast_guest_reads)
