# Reads of bound uniform blocks for the material memo and the draw path; a
# library of its own, since the draw path needs nothing else of the folder.
nx_library(nx_fast_reads SOURCES uniform_reads.cpp)
