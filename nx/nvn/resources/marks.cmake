# Object-change marks, replay marks, the pool publisher and the resource
# objects the command layer reads.
target_sources(nx_nvn_resources PRIVATE
    object_marks.cpp
    pool_publication.cpp
    resource_objects.cpp
    resources_switches.cpp
    image_purge.cpp)
# The guest driver's getters as the host reads views and state objects.
target_sources(nx_nvn_resources PRIVATE driver_getters.cpp texture_view.cpp)
