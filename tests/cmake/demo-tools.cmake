# The local cloud of the demo and of hand reproductions (moto and the fake controller), and the
# world seeder and the simulated apply: test tools, built beside kelvo-aws, not installed.
foreach(tool kelvo-testcloud kelvo-world kelvo-apply)
  add_executable(${tool} ${CMAKE_CURRENT_SOURCE_DIR}/tools/${tool}.cpp)
  target_compile_options(${tool} PRIVATE ${KELVO_WARNINGS})
  target_link_libraries(${tool} PRIVATE kelvo_testsupport)
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tools)
endforeach()
