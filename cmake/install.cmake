# What `cmake --install` puts under the prefix: the size program and its man page, the mox library
# with its public headers, a CMake package (mox::mox) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers are lib/mox.h, the C++ layer lib/mox.hpp and everything they include, directly
# or not. They include one another as "lib/...", which becomes "mox/..." below the installed
# include folder.
set(mox_public_header_prefix "lib/")
set(mox_installed_header_prefix "mox/")
# Names that mark a header as private to the library or its tests.
set(mox_private_header_pattern "(_internal|_test_util)\\.h$|^lib/(core/diag|core/cache|core/compress)\\.h$|^lib/(elf|formats)/")

function(mox_public_headers out)
  set(pending lib/mox.h lib/mox.hpp)
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    if(header MATCHES "${mox_private_header_pattern}")
      message(FATAL_ERROR "${header} is private to the library, but a public header includes it "
                          "(the public headers are lib/mox.h and what it includes)")
    endif()
    list(APPEND found ${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      if(NOT included MATCHES "^${mox_public_header_prefix}")
        message(FATAL_ERROR "${header} includes \"${included}\", which is not a library header")
      endif()
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

mox_public_headers(mox_headers)
set(mox_staged_include ${PROJECT_BINARY_DIR}/include)
foreach(header IN LISTS mox_headers)
  file(READ ${PROJECT_SOURCE_DIR}/${header} text)
  string(REPLACE "#include \"${mox_public_header_prefix}" "#include \"${mox_installed_header_prefix}" text "${text}")
  string(REGEX REPLACE "^${mox_public_header_prefix}" "${mox_installed_header_prefix}" staged ${header})
  # Rewriting only on change keeps what includes the staged copies from rebuilding for nothing.
  set(old_text "")
  if(EXISTS ${mox_staged_include}/${staged})
    file(READ ${mox_staged_include}/${staged} old_text)
  endif()
  if(NOT old_text STREQUAL text)
    file(WRITE ${mox_staged_include}/${staged} "${text}")
  endif()
  get_filename_component(staged_dir ${staged} DIRECTORY)
  install(FILES ${mox_staged_include}/${staged} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${staged_dir})
endforeach()

target_compile_features(mox PUBLIC cxx_std_20)
target_include_directories(mox INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(mox PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
if(BUILD_SHARED_LIBS)
  set_target_properties(size PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS size RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS mox EXPORT mox-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(mox_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mox)
install(EXPORT mox-targets NAMESPACE mox:: DESTINATION ${mox_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mox-config.cmake.in
                              ${PROJECT_BINARY_DIR}/mox-config.cmake INSTALL_DESTINATION ${mox_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mox-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mox-config.cmake ${PROJECT_BINARY_DIR}/mox-config-version.cmake
        DESTINATION ${mox_cmake_dir})

# pkg-config finds the prefix from where the file lies, so the install prefix may be chosen late
# (cmake --install --prefix) or the tree moved.
set(mox_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH mox_pc_to_prefix /root/${mox_pc_dir} /root)
string(REGEX REPLACE "/$" "" mox_pc_to_prefix "${mox_pc_to_prefix}")
if(BUILD_SHARED_LIBS)
  set(mox_pc_libs "-lmox")
  set(mox_pc_libs_private "-lz")
else()
  # A static libmox needs zlib on every link line, not only with --static.
  set(mox_pc_libs "-lmox -lz")
  set(mox_pc_libs_private "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/mox.pc.in ${PROJECT_BINARY_DIR}/mox.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mox.pc DESTINATION ${mox_pc_dir})

configure_file(${PROJECT_SOURCE_DIR}/doc/size.1.in ${PROJECT_BINARY_DIR}/size.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/size.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
