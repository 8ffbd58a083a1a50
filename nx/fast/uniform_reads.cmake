#Reads of bound uniform blocks for the material memo and the draw path.
target_sources(nx_fast PRIVATE uniform_reads.cpp)
