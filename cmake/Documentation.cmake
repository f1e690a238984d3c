# SPDX-License-Identifier: Apache-2.0
# The API reference (Doxygen, from the public headers' comments) and the
# documents installed beside it under share/doc/velkmessageservices.
#
# `cmake --build BUILD --target doc` makes the reference in BUILD/doc/html;
# Doxygen's warnings fail it. Without Doxygen (Debian's doxygen package)
# the target is there all the same and says how to get it: builds without
# it lose nothing else, and CMake looks for it again at the next configure.
# Once made, `cmake --install` installs it beside the README, the CHANGELOG,
# the licence and the notice, which are installed in any case.
set(VELK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/velkmessageservices)
set(VELK_DOC_OUTPUT ${PROJECT_BINARY_DIR}/doc)

find_program(VELK_DOXYGEN doxygen)
if(VELK_DOXYGEN)
  set(VELK_DOXYGEN_DIR ${PROJECT_SOURCE_DIR}/packaging/doxygen)
  configure_file(${VELK_DOXYGEN_DIR}/Doxyfile.in ${VELK_DOC_OUTPUT}/Doxyfile @ONLY)
  file(GLOB_RECURSE VELK_DOC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h
    ${PROJECT_SOURCE_DIR}/src/platform/include/*.h)
  add_custom_command(OUTPUT ${VELK_DOC_OUTPUT}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELK_DOC_OUTPUT}/html
    COMMAND ${VELK_DOXYGEN} ${VELK_DOC_OUTPUT}/Doxyfile
    DEPENDS ${VELK_DOC_HEADERS} ${VELK_DOC_OUTPUT}/Doxyfile
      ${VELK_DOXYGEN_DIR}/comments-to-doxygen.awk ${VELK_DOXYGEN_DIR}/mainpage.md
    COMMENT "API reference (Doxygen)" VERBATIM)
  add_custom_target(doc DEPENDS ${VELK_DOC_OUTPUT}/html/index.html)
else()
  add_custom_target(doc
    COMMAND ${CMAKE_COMMAND} -E echo
      "doc: the API reference needs Doxygen, which was not found: install it (Debian: apt-get install doxygen), then configure again (cmake ${PROJECT_BINARY_DIR}) and build doc"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/NOTICE
  DESTINATION ${VELK_DOC_DIR} COMPONENT runtime)
install(DIRECTORY ${VELK_DOC_OUTPUT}/html DESTINATION ${VELK_DOC_DIR} COMPONENT development OPTIONAL)
