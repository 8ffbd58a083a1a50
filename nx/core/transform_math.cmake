# The transform math and the motion tables every smoothing path shares (frame
# pacing, CPU skinning, the fast paths): a library of its own, with pinned
# arithmetic, since users compare its results bit for bit.
nx_library(nx_fast_math SOURCES transform_math.cpp motion_tables.cpp bytes_equal.cpp)
nx_pin_float_arithmetic(nx_fast_math)
