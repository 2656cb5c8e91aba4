# What `cmake --install` puts on a desktop, and the Debian package CPack makes
# of it (scripts/package). The layout, relative to the prefix (/usr):
#   bin/                                   the programs and the velmo-room-device launcher
#   lib/velmo/frameworks/                  the platform's frameworks, private to the package
#   lib/velmo/VelmoRoomDevice.app/         the host application with the camera extension inside
#   lib/velmo/PlugIns/                     the system-wide plug-ins folder, holding the camera plug-in
#   lib/systemd/user/                      velmo-sysextd.service and velmo-pipewire.service
# Every RPATH is relative ($ORIGIN), so an unpacked package runs from any
# folder, and the frameworks find the service program and the plug-ins folder
# relative to themselves.
set(VELMO_INSTALL_BIN bin)
set(VELMO_INSTALL_LIB lib/velmo)
set(VELMO_INSTALL_FRAMEWORKS ${VELMO_INSTALL_LIB}/frameworks)
set(VELMO_INSTALL_PLUGINS ${VELMO_INSTALL_LIB}/PlugIns)
set(VELMO_INSTALL_HOST ${VELMO_INSTALL_LIB}/VelmoRoomDevice.app)
set(VELMO_INSTALL_EXTENSION
    ${VELMO_INSTALL_HOST}/Contents/Library/SystemExtensions/com.Tavick.RoomDevice.systemextension)
set(VELMO_INSTALL_PLUGIN ${VELMO_INSTALL_PLUGINS}/com.drexwerk.velmovideo.plugin)

# The $ORIGIN-relative path from an installed folder to another.
function(velmo_relative out from to)
  file(RELATIVE_PATH relative /prefix/${from} /prefix/${to})
  set(${out} "$ORIGIN/${relative}" PARENT_SCOPE)
endfunction()

# Every framework (velmo_framework puts them all in one output folder), found
# by walking the source tree's targets, so a framework added later is
# installed without an edit here.
function(velmo_collect_frameworks out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(output ${target} LIBRARY_OUTPUT_DIRECTORY)
    if(type STREQUAL "SHARED_LIBRARY" AND output STREQUAL "${PROJECT_BINARY_DIR}/frameworks")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velmo_collect_frameworks(more ${child})
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
velmo_collect_frameworks(VELMO_FRAMEWORKS ${PROJECT_SOURCE_DIR})

# What the frameworks find relative to their own folder.
file(RELATIVE_PATH service_from_frameworks /prefix/${VELMO_INSTALL_FRAMEWORKS} /prefix/${VELMO_INSTALL_BIN}/velmo-sysextd)
file(RELATIVE_PATH plugins_from_frameworks /prefix/${VELMO_INSTALL_FRAMEWORKS} /prefix/${VELMO_INSTALL_PLUGINS})
target_compile_definitions(velmo_systemextensions PRIVATE
  VELMO_SYSTEM_EXTENSION_SERVICE_INSTALLED="${service_from_frameworks}")
target_compile_definitions(velmo_coremediaio_plugins PRIVATE
  VELMO_SYSTEM_PLUGINS_FROM_FRAMEWORKS="${plugins_from_frameworks}")

set(VELMO_PROGRAMS velmo-sender velmo-camera velmo-pipewire velmo-uyvy-png velmo-sysextd velmo-sysext velmo-link-monitor)
# Every installed program, the bundles' included, answers --version with the package's version.
set_property(TARGET ${VELMO_PROGRAMS} com.Tavick.VelmoRoomDevice com.Tavick.RoomDevice APPEND PROPERTY
             COMPILE_DEFINITIONS VELMO_PACKAGE_VERSION="${PROJECT_VERSION}")

velmo_relative(rpath_frameworks ${VELMO_INSTALL_FRAMEWORKS} ${VELMO_INSTALL_FRAMEWORKS})
set_target_properties(${VELMO_FRAMEWORKS} PROPERTIES INSTALL_RPATH "${rpath_frameworks}")
install(TARGETS ${VELMO_FRAMEWORKS} LIBRARY DESTINATION ${VELMO_INSTALL_FRAMEWORKS} COMPONENT velmo)

velmo_relative(rpath_programs ${VELMO_INSTALL_BIN} ${VELMO_INSTALL_FRAMEWORKS})
set_target_properties(${VELMO_PROGRAMS} PROPERTIES INSTALL_RPATH "${rpath_programs}")
install(TARGETS ${VELMO_PROGRAMS} RUNTIME DESTINATION ${VELMO_INSTALL_BIN} COMPONENT velmo)

# The host application bundle.
set(host_build ${PROJECT_BINARY_DIR}/bundles/VelmoRoomDevice.app/Contents)
velmo_relative(rpath_host ${VELMO_INSTALL_HOST}/Contents/MacOS ${VELMO_INSTALL_FRAMEWORKS})
set_target_properties(com.Tavick.VelmoRoomDevice PROPERTIES INSTALL_RPATH "${rpath_host}")
install(TARGETS com.Tavick.VelmoRoomDevice RUNTIME DESTINATION ${VELMO_INSTALL_HOST}/Contents/MacOS COMPONENT velmo)
install(FILES ${host_build}/Info.plist DESTINATION ${VELMO_INSTALL_HOST}/Contents COMPONENT velmo)
install(DIRECTORY ${host_build}/Resources/ DESTINATION ${VELMO_INSTALL_HOST}/Contents/Resources COMPONENT velmo)
# The launcher: a link to the host's program, which finds its bundle through
# the link's target.
file(RELATIVE_PATH host_from_bin /prefix/${VELMO_INSTALL_BIN}
     /prefix/${VELMO_INSTALL_HOST}/Contents/MacOS/VelmoRoomDevice)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMO_INSTALL_BIN}\")
  file(CREATE_LINK ${host_from_bin} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMO_INSTALL_BIN}/velmo-room-device\" SYMBOLIC)"
  COMPONENT velmo)

# The camera extension inside the host bundle. The service copies the bundle
# into the user's folder and runs it from there, away from the package, so
# the bundle carries the frameworks it links (Contents/Frameworks) as an
# application's embedded frameworks are carried.
set(extension_build ${PROJECT_BINARY_DIR}/bundles/com.Tavick.RoomDevice.systemextension/Contents)
set_target_properties(com.Tavick.RoomDevice PROPERTIES INSTALL_RPATH "$ORIGIN/../Frameworks")
install(TARGETS com.Tavick.RoomDevice RUNTIME DESTINATION ${VELMO_INSTALL_EXTENSION}/Contents/MacOS COMPONENT velmo)
install(FILES ${extension_build}/Info.plist DESTINATION ${VELMO_INSTALL_EXTENSION}/Contents COMPONENT velmo)
install(DIRECTORY ${extension_build}/Resources/ DESTINATION ${VELMO_INSTALL_EXTENSION}/Contents/Resources
        COMPONENT velmo)
install(TARGETS ${VELMO_FRAMEWORKS} LIBRARY DESTINATION ${VELMO_INSTALL_EXTENSION}/Contents/Frameworks
        COMPONENT velmo)

# The camera plug-in, in the system-wide plug-ins folder.
velmo_relative(rpath_plugin ${VELMO_INSTALL_PLUGIN}/Contents/MacOS ${VELMO_INSTALL_FRAMEWORKS})
set_target_properties(com.drexwerk.velmovideo.plugin PROPERTIES INSTALL_RPATH "${rpath_plugin}")
install(TARGETS com.drexwerk.velmovideo.plugin LIBRARY DESTINATION ${VELMO_INSTALL_PLUGIN}/Contents/MacOS
        COMPONENT velmo)
install(FILES ${VELMO_PLUGIN_BUNDLE}/Contents/Info.plist DESTINATION ${VELMO_INSTALL_PLUGIN}/Contents COMPONENT velmo)

# The user units, with the programs' paths under the prefix installed to
# (known only at install time: CPack installs to /usr).
foreach(unit velmo-sysextd.service velmo-pipewire.service)
  install(CODE "
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.in ${PROJECT_BINARY_DIR}/packaging/${unit} @ONLY)
    file(INSTALL ${PROJECT_BINARY_DIR}/packaging/${unit} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")"
    COMPONENT velmo)
endforeach()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/stop-programs ${PROJECT_SOURCE_DIR}/packaging/forget-user-state
        DESTINATION ${VELMO_INSTALL_LIB} COMPONENT velmo)
install(FILES ${PROJECT_SOURCE_DIR}/docs/desktop.md DESTINATION share/doc/velmo-camera COMPONENT velmo)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo-camera)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmo camera maintainers <velmo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmo Room Device camera: a network camera as a desktop camera")
set(CPACK_PACKAGE_DESCRIPTION
    "Receives a Velmo sender's frames and offers them as cameras: through the camera extension, the camera plug-in, PipeWire (velmo-pipewire) and so the desktop portal and pw-v4l2.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed to the prefix itself under DESTDIR, so the units name /usr/bin.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The frameworks are the package's own: dpkg-shlibdeps finds them inside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${VELMO_INSTALL_FRAMEWORKS}
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${VELMO_INSTALL_EXTENSION}/Contents/Frameworks)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber")
# Browsers reach the cameras through the portal, which needs a backend to ask the user.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire-v4l2, xdg-desktop-portal, xdg-desktop-portal-gtk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
