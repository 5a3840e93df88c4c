# Debian packages, one per install component:
#
#   liborvasdk1      lib    the shared object
#   liborvasdk-dev   dev    header, namelink, orvasdk.pc, CMake package
#   orvasdk-tools    tools  orvactl, orva-sim and its fake devices
#   orvad            orvad  the service (built only once it is in the tree)
#
# Build them with scripts/package, which configures for the /usr prefix.
# Each package carries its copyright file and the lintian overrides that
# explain what lintian reports and is meant (packaging/).

set(ORVA_PACKAGE_COMPONENTS lib dev tools)
if(TARGET orvad)
  list(APPEND ORVA_PACKAGE_COMPONENTS orvad)
endif()

set(ORVA_DEB_lib liborvasdk${PROJECT_VERSION_MAJOR})
set(ORVA_DEB_dev liborvasdk-dev)
set(ORVA_DEB_tools orvasdk-tools)
set(ORVA_DEB_orvad orvad)
set(ORVA_DEB_REVISION 1)
set(ORVA_DEB_VERSION ${PROJECT_VERSION}-${ORVA_DEB_REVISION})

# Every package's changelog: the one entry of this version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)

# They go into the packages only: a plain "cmake --install" leaves them out.
foreach(component IN LISTS ORVA_PACKAGE_COMPONENTS)
  set(package ${ORVA_DEB_${component}})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/lintian/${package})
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvasdk)
set(CPACK_PACKAGE_VENDOR "orvasdk developers")
set(CPACK_PACKAGE_CONTACT "orvasdk developers <orvasdk@example.net>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${ORVA_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVA_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies on the system's libraries come from dpkg-shlibdeps; the ones
# between the project's own packages are pinned to this very version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debugging information stays in the build tree (the ABI check reads it
# there); the packages carry stripped objects.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${ORVA_DEB_lib})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION
"client library for networked public-address and voice-alarm installations
liborvasdk controls zone control stations, paging stations and network AUX
interfaces over their UDP command protocol, broadcasts prioritised audio
into zones as IMA ADPCM multicast streams, monitors zones and holds
intercom calls. This package holds the shared library.")
# The shlibs file maps liborvasdk.so.1 to this package for dpkg-shlibdeps;
# the triggers file runs ldconfig instead of maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/lib/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ORVA_DEB_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ORVA_DEB_lib} (= ${ORVA_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"development files of liborvasdk
The C header orvasdk.h, the pkg-config file orvasdk.pc and the CMake
package (find_package(orvasdk)) for building hosts of liborvasdk.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ORVA_DEB_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# orva-sim is Python; its compare command needs NumPy and SciPy.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "${ORVA_DEB_lib} (= ${ORVA_DEB_VERSION}), python3, python3-numpy, python3-scipy")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"command-line tools of liborvasdk
orvactl drives a public-address installation from the shell: station
status, broadcasts of WAV files and tones into zones, volumes, zone
monitoring and a virtual zone station. orva-sim simulates an installation
(zone control and paging stations) for developing and testing hosts.")

set(CPACK_DEBIAN_ORVAD_PACKAGE_NAME ${ORVA_DEB_orvad})
set(CPACK_DEBIAN_ORVAD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ORVAD_PACKAGE_DEPENDS "${ORVA_DEB_lib} (= ${ORVA_DEB_VERSION}), adduser")
set(CPACK_DEBIAN_ORVAD_DESCRIPTION
"service of liborvasdk
orvad runs liborvasdk as a system service with a web console.")
# The service's maintainer scripts (system user, unit) go here:
# packaging/orvad/{postinst,prerm,postrm}.
foreach(script postinst prerm postrm conffiles)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/orvad/${script})
    list(APPEND CPACK_DEBIAN_ORVAD_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/orvad/${script})
  endif()
endforeach()

include(CPack)
