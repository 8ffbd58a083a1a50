# The program's icon (resource 101, which the window class loads), drawn at
# build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(vorelin_icon ${CMAKE_CURRENT_BINARY_DIR}/vorelin.ico)
add_custom_command(OUTPUT ${vorelin_icon}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/make_icon.py ${vorelin_icon}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_icon.py
    COMMENT "Drawing the program icon")
add_custom_target(vorelin_icon DEPENDS ${vorelin_icon})
set(vorelin_icon_rc ${CMAKE_CURRENT_BINARY_DIR}/program_icon.rc)
file(WRITE ${vorelin_icon_rc}.in "101 ICON \"${vorelin_icon}\"\n")
configure_file(${vorelin_icon_rc}.in ${vorelin_icon_rc} COPYONLY)
set_source_files_properties(${vorelin_icon_rc} PROPERTIES OBJECT_DEPENDS ${vorelin_icon})
target_sources(Vorelin PRIVATE ${vorelin_icon_rc})
add_dependencies(Vorelin vorelin_icon)
