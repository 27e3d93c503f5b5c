# What `cmake --install` puts under the prefix: the size program and its man page, the mox library
# with its public headers, a CMake package (mox::mox) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers: the C API, the writer's calls and the C++ layer. They are installed as they
# are; the library's internals (lib/) stay out of the installed tree.
set(mox_public_headers include/mox/mox.h include/mox/write.h include/mox/mox.hpp)
install(FILES ${mox_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mox)
# The examples, ready to build against the installed package.
install(FILES examples/CMakeLists.txt examples/sections.cpp examples/sizes.cpp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mox/examples)

target_compile_features(mox PUBLIC cxx_std_20)
target_include_directories(mox INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(mox PROPERTIES VERSION ${MOX_SOVERSION}.0.0 SOVERSION ${MOX_SOVERSION})
if(BUILD_SHARED_LIBS)
  set_target_properties(size memfit PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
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
