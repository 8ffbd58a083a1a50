# The cheap recursive lock: a library of its own, so a folder above needs
# nothing else of this one for it.
nx_library(nx_recursive_lock SOURCES recursive_lock.cpp DEPS synchronization)
