# The Go test tools the Terraform tests run: the HCL2 checker on generated files, and the
# evaluator of a VPC file's module call and of the module's locals, which the simulated apply
# works from. Small programs built against Debian's HCL2 and cty
# sources in GOPATH mode, so nothing is fetched.
find_program(KELVO_GO go REQUIRED)
set(KELVO_HCLCHECK_DIR ${CMAKE_CURRENT_BINARY_DIR}/tools)

function(kelvo_go_test_tool name comment)
  set(tool ${KELVO_HCLCHECK_DIR}/${name})
  add_custom_command(
    OUTPUT ${tool}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVO_HCLCHECK_DIR}/gocache
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${KELVO_HCLCHECK_DIR}/gocache GOFLAGS= ${KELVO_GO} build -o ${tool} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/${name}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/${name}/main.go
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${tool})
  add_dependencies(kelvo_testsupport ${name})
endfunction()

set(KELVO_HCLCHECK ${KELVO_HCLCHECK_DIR}/hclcheck)
kelvo_go_test_tool(hclcheck "Building the HCL2 checker")
set(KELVO_TFMODULE ${KELVO_HCLCHECK_DIR}/tfmodule)
kelvo_go_test_tool(tfmodule "Building the module evaluator")
