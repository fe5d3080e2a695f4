# The black-box tests install this build's commands and run them, with the test tools, as
# processes: all of them must be built first.
if(TARGET test_blackbox)
  foreach(runner ${KELVO_RUNNERS})
    get_filename_component(cmd ${runner} NAME_WLE)
    add_dependencies(test_blackbox ${cmd})
  endforeach()
  add_dependencies(test_blackbox kelvo-aws kelvo-arm kelvo-testcloud kelvo-world kelvo-apply)
endif()
