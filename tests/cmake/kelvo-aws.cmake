# kelvo-aws: the developer front end to the AWS client (tests and debugging; not installed).
add_executable(kelvo-aws ${CMAKE_CURRENT_SOURCE_DIR}/tools/kelvo-aws.cpp)
target_compile_options(kelvo-aws PRIVATE ${KELVO_WARNINGS})
target_link_libraries(kelvo-aws PRIVATE kelvo_core)
set_target_properties(kelvo-aws PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tools)
