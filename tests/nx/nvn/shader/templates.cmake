# Pipeline templates: capture, admission, slots, the instanced variant and its
# preparation, without a device. The variants the tests make are validated by
# spirv-val afterwards.
set(template_tests ${CMAKE_CURRENT_LIST_DIR})
set(template_shader_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
set(template_shader_outputs)
foreach(source block.vert block_indexed.vert solid.frag)
    string(REPLACE "." "_" name ${source})
    set(out ${template_shader_out}/template_${name}.spv)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${template_shader_out}
        COMMAND ${NX_GLSLANG} -V -o ${out} ${template_tests}/template_shaders/${source} > /dev/null
        DEPENDS ${template_tests}/template_shaders/${source}
        COMMENT "Compiling the template test shader ${source}")
    list(APPEND template_shader_outputs ${out})
endforeach()
add_custom_target(nx_nvn_template_shaders DEPENDS ${template_shader_outputs})

# The default switch table's admission and two-way scope cache; direct
# uniform bindings from the reflection.
nx_test(nx_nvn_templates_test SOURCES ${template_tests}/templates_test.cpp
        DEPS nx_nvn_templates nx_nvn_shader_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV VORELIN_VULKAN_TEMPLATE_ADMISSION=1 NX_SHADER_SCOPE_TWO_WAY=1
            VORELIN_VULKAN_MATERIAL_PLANS=0 TIMEOUT 120)
add_dependencies(nx_nvn_templates_test nx_nvn_template_shaders)
add_test(NAME nx_nvn_template_variants_valid
         COMMAND ${NX_PYTHON3} ${shader_tests}/validate_patched.py
                 ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/template-variants)
set_tests_properties(nx_nvn_template_variants_valid PROPERTIES DEPENDS nx_nvn_templates_test
                     TIMEOUT 60)
