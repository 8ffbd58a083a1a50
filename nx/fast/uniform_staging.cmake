#Staging of uniform and storage bytes for the draw path, with the pending
#write - back list.
nx_library(nx_fast_staging SOURCES uniform_staging.cpp DEPS nx_fast nx_skin)
