# Compute pipelines and storage images on the software driver, validation
# checked through the layer's log; the shaders are compiled by glslang, the
# storage shader once per view type.
find_program(NX_GLSLANG glslangValidator REQUIRED)
set(compute_tests ${CMAKE_CURRENT_LIST_DIR})
set(compute_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
set(compute_outputs)
foreach(name shared clamp)
    set(out ${compute_out}/compute_${name}.spv)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${compute_out}
        COMMAND ${NX_GLSLANG} -V -o ${out} ${compute_tests}/compute_shaders/${name}.comp > /dev/null
        DEPENDS ${compute_tests}/compute_shaders/${name}.comp
        COMMENT "Compiling the compute test shader ${name}")
    list(APPEND compute_outputs ${out})
endforeach()
foreach(variant "1d uimage1D int(0)" "2d uimage2D ivec2(0)" "3d uimage3D ivec3(0)"
                "cube uimageCube ivec3(0)" "1d_array uimage1DArray ivec2(0)"
                "2d_array uimage2DArray ivec3(0)" "cube_array uimageCubeArray ivec3(0)")
    separate_arguments(parts UNIX_COMMAND "${variant}")
    list(GET parts 0 name)
    list(GET parts 1 image)
    list(GET parts 2 coord)
    set(out ${compute_out}/storage_${name}.spv)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${compute_out}
        COMMAND ${NX_GLSLANG} -V -DIMAGE=${image} -DCOORD=${coord} -o ${out}
                ${compute_tests}/compute_shaders/storage.comp
        DEPENDS ${compute_tests}/compute_shaders/storage.comp
        COMMENT "Compiling the storage test shader for ${name}"
        VERBATIM)
    list(APPEND compute_outputs ${out})
endforeach()
add_custom_target(nx_nvn_compute_shaders DEPENDS ${compute_outputs})

nx_test(nx_nvn_compute_test SOURCES ${compute_tests}/compute_test.cpp
        DEPS nx_nvn_compute nx_nvn_image_test_support nx_nvn_shader_test_support nx_test_support
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_compute_test nx_nvn_compute_shaders)
