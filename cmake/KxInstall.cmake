# What `cmake --install` lays out, in two components:
#   runtime      bin/: kxhost, the loader it starts from beside itself and the
#                module it loads from beside itself; lib/: the host base
#                library and the imaging library (on Windows their DLLs lie
#                in bin/ with the programs)
#   development  the host interface headers in include/kxraster/host/, the
#                libraries' link names, the CMake package and pkg-config files
#   debug        in Release and RelWithDebInfo installs, the debug information
#                of each runtime binary, beside it as NAME.debug; the binaries
#                themselves are installed stripped, linked to those files
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KX_INCLUDE_DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kxraster)
set(KX_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KxRaster)

# The headers a host needs to load and drive the module. The rest of host/
# (the OS and GDI+ layers, the loader's shared block) is the module's and
# the loader's own.
set(KX_PUBLIC_HEADERS
  ex_gi_image.h kx_object_impl.h kx_smart_ptr.h kxarray_buffer.h kxbase_api.h kxcore.h
  kxerror.h kxmemory.h kxstring.h module_entry_types.h plain_array.h raster_convert.h
  raster_image.h rx_module.h rxobject.h service_table.h stream.h vimg.h)
list(TRANSFORM KX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/host/)
install(FILES ${KX_PUBLIC_HEADERS} DESTINATION ${KX_INCLUDE_DESTINATION}/host COMPONENT development)

install(TARGETS kxbase KxImaging EXPORT KxRasterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${KX_INCLUDE_DESTINATION})
install(TARGETS KxRaster EXPORT KxRasterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS loadImage EXPORT KxRasterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS kxhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# Stripped at install time, so that the build keeps its debug information.
# The debug file is made in the build tree for the runtime component, whose
# link records its checksum, and installed from there by the debug component.
if(CMAKE_OBJCOPY)
  set(kx_split_configs "^(Release|RelWithDebInfo)$")
  foreach(target kxbase KxImaging KxRaster loadImage kxhost)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT WIN32)
      set(destination ${CMAKE_INSTALL_LIBDIR})
    else()
      set(destination ${CMAKE_INSTALL_BINDIR})
    endif()
    if(type STREQUAL "EXECUTABLE")
      set(strip --strip-all)
    else()
      set(strip --strip-unneeded)
    endif()
    set(name $<TARGET_FILE_NAME:${target}>)
    set(debug_file ${PROJECT_BINARY_DIR}/debug_files/${name}.debug)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
    install(CODE "
      if(CMAKE_INSTALL_CONFIG_NAME MATCHES \"${kx_split_configs}\")
        include(${PROJECT_SOURCE_DIR}/cmake/KxSplitDebug.cmake)
        kx_keep_debug(${CMAKE_OBJCOPY} \"$<TARGET_FILE:${target}>\" \"${debug_file}\")
        kx_strip(${CMAKE_OBJCOPY} \"${installed}\" ${strip} \"${debug_file}\")
      endif()" COMPONENT runtime)
    install(CODE "
      if(CMAKE_INSTALL_CONFIG_NAME MATCHES \"${kx_split_configs}\")
        include(${PROJECT_SOURCE_DIR}/cmake/KxSplitDebug.cmake)
        kx_keep_debug(${CMAKE_OBJCOPY} \"$<TARGET_FILE:${target}>\" \"${debug_file}\")
        file(INSTALL \"${debug_file}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
      endif()" COMPONENT debug)
  endforeach()
endif()

# find_package(KxRaster): the imported targets KxRaster::kxbase,
# KxRaster::KxImaging, KxRaster::KxRaster (the module) and KxRaster::loadImage.
install(EXPORT KxRasterTargets NAMESPACE KxRaster:: DESTINATION ${KX_CMAKE_DESTINATION}
  COMPONENT development)
set(KX_MODULE_FILE ${CMAKE_INSTALL_BINDIR}/KxRaster.qmx)
set(KX_LOADER_FILE ${CMAKE_INSTALL_BINDIR}/loadImage${CMAKE_EXECUTABLE_SUFFIX})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KxRasterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/KxRasterConfig.cmake
  INSTALL_DESTINATION ${KX_CMAKE_DESTINATION}
  PATH_VARS KX_INCLUDE_DESTINATION KX_MODULE_FILE KX_LOADER_FILE)
# The same major version answers: it keeps the libraries' SONAME.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KxRasterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KxRasterConfig.cmake
  ${PROJECT_BINARY_DIR}/package/KxRasterConfigVersion.cmake
  DESTINATION ${KX_CMAKE_DESTINATION} COMPONENT development)

# pkg-config: kxraster (the host base library, the headers, the module's and
# the loader's paths) and kximaging (the imaging library). Paths are taken
# from where the file lies, so a moved tree still answers.
set(KX_PKGCONFIG_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KX_PKGCONFIG_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${KX_PKGCONFIG_DESTINATION}
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KX_PKGCONFIG_TO_PREFIX "${KX_PKGCONFIG_TO_PREFIX}")
foreach(package kxraster kximaging)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${package}.pc.in
    ${PROJECT_BINARY_DIR}/package/${package}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${package}.pc
    DESTINATION ${KX_PKGCONFIG_DESTINATION} COMPONENT development)
endforeach()

# Packages of what the runtime component lays out: a .deb on Linux, a .zip
# on Windows. The .deb keeps the tree whole under /opt/kxraster (the loader
# must lie beside kxhost and the module, and its name is no command for
# /usr/bin) and puts kxhost on the path with a link in /usr/bin.
set(CPACK_PACKAGE_NAME kxraster)
set(CPACK_PACKAGE_VENDOR KxRaster)
set(CPACK_PACKAGE_CONTACT "KxRaster developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The KxRaster raster image module, its loader and the kxhost command-line host")
set(CPACK_STRIP_FILES OFF)
# One package of the components listed here.
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # DESTDIR, so that the link's absolute path lands in the package.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /opt/kxraster)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_INSTALL_PREFIX})
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  # The codec libraries' packages, found by dpkg-shlibdeps; the project's own
  # libraries are in the package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  file(CREATE_LINK ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kxhost
    ${PROJECT_BINARY_DIR}/package/kxhost SYMBOLIC)
  # Only the package has it: an install into a prefix leaves /usr/bin alone.
  install(FILES ${PROJECT_BINARY_DIR}/package/kxhost DESTINATION /usr/bin
    COMPONENT runtime_link EXCLUDE_FROM_ALL)
  list(APPEND CPACK_COMPONENTS_ALL runtime_link)
endif()
include(CPack)
