# Reads of bound uniform blocks for the material memo and the draw path; a
# library of its own beside the staging it leans on.
nx_library(nx_fast_reads SOURCES uniform_reads.cpp DEPS nx_fast nx_fast_staging nx_nvn_draw)
