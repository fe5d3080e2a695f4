# The HCL2 checker the Terraform tests run on generated files: a small Go program built
# against Debian's HCL2 sources in GOPATH mode, so nothing is fetched.
find_program(KELVO_GO go REQUIRED)
set(KELVO_HCLCHECK_DIR ${CMAKE_CURRENT_BINARY_DIR}/tools)
set(KELVO_HCLCHECK ${KELVO_HCLCHECK_DIR}/hclcheck)
add_custom_command(
  OUTPUT ${KELVO_HCLCHECK}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVO_HCLCHECK_DIR}/gocache
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
          GOCACHE=${KELVO_HCLCHECK_DIR}/gocache GOFLAGS= ${KELVO_GO} build -o ${KELVO_HCLCHECK} .
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/hclcheck
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/hclcheck/main.go
  COMMENT "Building the HCL2 checker"
  VERBATIM)
add_custom_target(hclcheck DEPENDS ${KELVO_HCLCHECK})
add_dependencies(kelvo_testsupport hclcheck)
