# The oracle tests run the Python scripts that sit beside them.
if(TARGET test_oracle)
  target_compile_definitions(test_oracle PRIVATE KELVO_ORACLE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/oracle")
endif()
