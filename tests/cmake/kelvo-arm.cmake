# kelvo-arm: the developer front end to the Azure client (tests and debugging; not installed).
add_executable(kelvo-arm ${CMAKE_CURRENT_SOURCE_DIR}/tools/kelvo-arm.cpp)
target_compile_options(kelvo-arm PRIVATE ${KELVO_WARNINGS})
target_link_libraries(kelvo-arm PRIVATE kelvo_testsupport)
set_target_properties(kelvo-arm PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tools)
