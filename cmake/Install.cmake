# SPDX-License-Identifier: Apache-2.0
# Install rules: the shared libraries (versioned SONAMEs), the public and
# platform headers, the agent and velkctl, a CMake package and a pkg-config
# file, the systemd user units, the example policy, the manual pages and the
# bash, zsh and fish completions. Every installed file finds the others relative to its own
# place, so `cmake --install --prefix` may choose any prefix.
include(CMakePackageConfigHelpers)

set(VELK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelkMessageServices)

set_target_properties(lumo_platform_shared PROPERTIES EXPORT_NAME LumoPlatform)
set_target_properties(lumo_platform_headers PROPERTIES EXPORT_NAME LumoPlatformHeaders)
# RUNPATH of the installed files. Into a directory that the dynamic loader
# searches by itself (/usr/lib/<triplet>, /usr/lib), none: the loader finds
# the libraries there, and a distribution's packages must not carry one.
# Anywhere else, the library finds the platform beside it and the programs
# find both in the lib directory next to their bin directory, so that the
# tree may be moved. The choice follows CMAKE_INSTALL_PREFIX as configured
# (a different `cmake --install --prefix` keeps it); VELK_INSTALL_RPATH=ON
# or OFF overrides it. The build tree's own RPATH is apart from this: its
# programs run from there as they are.
set(VELK_INSTALL_RPATH "" CACHE STRING "RUNPATH in installed files: ON, OFF, or empty for off in a system library directory")
if(VELK_INSTALL_RPATH STREQUAL "")
  set(VELK_SYSTEM_LIBRARY_DIRS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} /lib /usr/lib)
  if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST VELK_SYSTEM_LIBRARY_DIRS)
    set(VELK_INSTALL_RPATH_ON OFF)
  else()
    set(VELK_INSTALL_RPATH_ON ON)
  endif()
else()
  set(VELK_INSTALL_RPATH_ON ${VELK_INSTALL_RPATH})
endif()
if(VELK_INSTALL_RPATH_ON)
  set_target_properties(VelkMessageServices lumo_platform_shared PROPERTIES INSTALL_RPATH "$ORIGIN")
  file(RELATIVE_PATH VELK_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(VelkMessageServicesAgent velkctl PROPERTIES INSTALL_RPATH "$ORIGIN/${VELK_BIN_TO_LIB}")
endif()

install(TARGETS VelkMessageServices lumo_platform_shared lumo_platform_headers
  EXPORT VelkMessageServicesTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS VelkMessageServicesAgent velkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/VelkMessageServices
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development FILES_MATCHING PATTERN "*.h")
# The platform's surface: callers read replies with lumo/, run the main
# queue with lumo_main_queue.h, and may open the log gates with platform/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumo-platform COMPONENT development FILES_MATCHING PATTERN "*.h")

install(EXPORT VelkMessageServicesTargets NAMESPACE VelkMessageServices::
  DESTINATION ${VELK_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/cmake/VelkMessageServicesConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/VelkMessageServicesConfig.cmake
  INSTALL_DESTINATION ${VELK_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/VelkMessageServicesConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/VelkMessageServicesConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/VelkMessageServicesConfigVersion.cmake
  DESTINATION ${VELK_CMAKE_PACKAGE_DIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH VELK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VELK_PC_TO_PREFIX "${VELK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/pkgconfig/velkmessageservices.pc.in
  ${PROJECT_BINARY_DIR}/packaging/velkmessageservices.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/velkmessageservices.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# systemd user units. ExecStart needs the agent's absolute path, known only
# once the install prefix is (it may be given to cmake --install), so the
# service unit is written when installing.
set(VELK_SYSTEMD_USER_DIR lib/systemd/user CACHE STRING "Where the systemd user units go, under the prefix")
# A 32-bit agent on a 64-bit kernel makes the calls of the x86 ABI, which
# SystemCallArchitectures=native would refuse.
if(VELK_M32)
  set(VELK_SYSCALL_ARCHITECTURES "native x86")
else()
  set(VELK_SYSCALL_ARCHITECTURES "native")
endif()
install(CODE "
  set(VELK_SYSCALL_ARCHITECTURES \"${VELK_SYSCALL_ARCHITECTURES}\")
  set(VELK_AGENT_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/VelkMessageServicesAgent\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/velkmessageservices-agent.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/velkmessageservices-agent.service\" @ONLY)
" COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/packaging/velkmessageservices-agent.service
  ${PROJECT_SOURCE_DIR}/packaging/systemd/velkmessageservices-agent.socket
  DESTINATION ${VELK_SYSTEMD_USER_DIR} COMPONENT runtime)

# One name for the project's folders under share/: the lower-case one of the
# pkg-config file and the documents (share/doc/velkmessageservices).
set(VELK_DATA_NAME velkmessageservices)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/policy.example.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/${VELK_DATA_NAME} COMPONENT runtime)

# Manual pages (packaging/man/NAME.SECTION, e.g. velkctl.1 and
# VelkMessageServicesAgent.8) and bash completions (packaging/bash-completion/
# COMMAND). Globbed, and checked again at every build, so that pages added
# later are installed without a fresh configure.
file(GLOB VELK_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/*.[1-8])
foreach(page IN LISTS VELK_MAN_PAGES)
  string(REGEX MATCH "[1-8]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endforeach()
file(GLOB VELK_BASH_COMPLETIONS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/bash-completion/*)
if(VELK_BASH_COMPLETIONS)
  install(FILES ${VELK_BASH_COMPLETIONS}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
endif()
# zsh and fish completions, where each shell looks for those of packages
# (zsh's upstream place is site-functions; Debian's zsh reads
# vendor-completions, which its packaging chooses here).
set(VELK_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
  CACHE STRING "Where the zsh completions go, under the prefix")
set(VELK_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
  CACHE STRING "Where the fish completions go, under the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zsh-completion/_velkctl
  DESTINATION ${VELK_ZSH_COMPLETION_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/fish-completion/velkctl.fish
  DESTINATION ${VELK_FISH_COMPLETION_DIR} COMPONENT runtime)

# The Python package (python/velkmessageservices: pure Python over the C
# entry points), into the prefix's Python path: lib/python3/dist-packages,
# where Debian's python3 finds packages under /usr (under another prefix,
# add that folder to PYTHONPATH). Beside it, _installed.py tells it where
# the libraries are, relative to itself, so that the prefix may be moved.
set(VELK_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the Python package goes, under the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velkmessageservices DESTINATION ${VELK_PYTHON_DIR}
  COMPONENT runtime FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
file(RELATIVE_PATH VELK_PYTHON_TO_LIB /${VELK_PYTHON_DIR}/velkmessageservices /${CMAKE_INSTALL_LIBDIR})
configure_file(${PROJECT_SOURCE_DIR}/python/installed.py.in ${PROJECT_BINARY_DIR}/packaging/python/_installed.py
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/python/_installed.py
  DESTINATION ${VELK_PYTHON_DIR}/velkmessageservices COMPONENT runtime)
