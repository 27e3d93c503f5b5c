# The API reference: `cmake --build --preset default --target docs` writes docs/html in the build
# tree from the public headers with the distribution's Doxygen. A public name without
# documentation fails it, and the api_reference test runs it with the other tests.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
                    WORKING_DIRECTORY ${PROJECT_BINARY_DIR} COMMENT "API reference in docs/html" VERBATIM)
  if(ZOT_TESTS)
    add_test(NAME api_reference COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
             WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  endif()
endif()
