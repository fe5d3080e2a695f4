# Embeds the trimmed AWS service models (from botocore's data folder, found through the first
# python3 on PATH) into kelvo_cloud. Nothing from the models is committed.
find_program(KELVO_PYTHON3 python3 REQUIRED)
set(KELVO_AWS_MODELS_CPP ${CMAKE_BINARY_DIR}/generated/aws_models.cpp)
execute_process(
  COMMAND ${KELVO_PYTHON3} -c "import botocore, os; print(os.path.join(os.path.dirname(botocore.__file__), 'data'))"
  OUTPUT_VARIABLE KELVO_BOTOCORE_DATA OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE KELVO_BOTOCORE_FOUND)
if(NOT KELVO_BOTOCORE_FOUND EQUAL 0)
  message(FATAL_ERROR "${KELVO_PYTHON3} cannot import botocore: run scripts/setup")
endif()
set(KELVO_AWS_MODEL_INPUTS)
foreach(service ec2 s3 sts iam elbv2 directconnect service-quotas cloudwatch)
  file(GLOB_RECURSE inputs ${KELVO_BOTOCORE_DATA}/${service}/*.json ${KELVO_BOTOCORE_DATA}/${service}/*.json.gz)
  list(APPEND KELVO_AWS_MODEL_INPUTS ${inputs})
endforeach()
add_custom_command(
  OUTPUT ${KELVO_AWS_MODELS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${KELVO_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/aws_models.py ${KELVO_AWS_MODELS_CPP}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/aws_models.py ${KELVO_AWS_MODEL_INPUTS}
  COMMENT "Embedding the AWS service models"
  VERBATIM)
target_sources(kelvo_cloud PRIVATE ${KELVO_AWS_MODELS_CPP})
