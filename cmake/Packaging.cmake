# Installation and the Debian packages.
#
#   cmake --install build                the service, its unit, settings and docs
#   cmake -DCMAKE_INSTALL_PREFIX=/usr .. then `cpack -G DEB` in the build dir
#
# Two binary packages come from the tree (CPack components): korvel-counter,
# the counting service of one line's board (component `counter`), and
# korvel-plant, the plant's collector and page for a server (component
# `plant`).
#
# Layout (GNUInstallDirs, relative to CMAKE_INSTALL_PREFIX):
#   bin/counter                                   the service
#   <libdir>/korvel-counter/                      the stand-in NPU runtime, when built shared
#   lib/systemd/system/korvel-counter.service     the systemd unit
#   lib/systemd/system/korvel-counter@.service    the template unit, one instance per camera
#   <sysconfdir>/default/korvel-counter           the settings (/etc/default/... for /usr)
#   share/doc/korvel-counter/                     README and an untouched copy of the settings
#   bin/korvel-plant, lib/systemd/system/korvel-plant.service,
#   <sysconfdir>/default/korvel-plant, share/doc/korvel-plant/   the plant package
# The unit names the binary and the settings file by their installed paths,
# so configure with the prefix the package or installation will use.

include(GNUInstallDirs)

set(KORVEL_PACKAGE_NAME korvel-counter)
set(KORVEL_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KORVEL_PACKAGE_NAME}" CACHE STRING
    "Documentation directory, relative to the prefix")
set(KORVEL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "systemd system unit directory, relative to the prefix")
set(KORVEL_PACKAGE_CONTACT "korvel-counter maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

# The settings file belongs in /etc when the prefix is /usr (GNUInstallDirs'
# rule); elsewhere it stays under the prefix.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(korvel_env_dir "/etc/default")
else()
  set(korvel_env_dir "${CMAKE_INSTALL_SYSCONFDIR}/default")
endif()
set(KORVEL_ENV_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${KORVEL_PACKAGE_NAME}")
set(KORVEL_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/counter")
set(KORVEL_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${KORVEL_INSTALL_DOCDIR}")

# --- The service and the stand-in runtime -----------------------------------

if(TARGET counter_program)
  install(TARGETS counter_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT counter)
endif()

# The stand-in runtime goes to a private directory, where it can neither
# clash with nor be mistaken for a vendor runtime; the binary finds it
# through a RUNPATH relative to itself.
if(TARGET rknnrt_standin)
  get_target_property(korvel_standin_type rknnrt_standin TYPE)
  if(korvel_standin_type STREQUAL "SHARED_LIBRARY")
    set(korvel_private_libdir "${CMAKE_INSTALL_LIBDIR}/${KORVEL_PACKAGE_NAME}")
    install(TARGETS rknnrt_standin
            LIBRARY DESTINATION ${korvel_private_libdir} NAMELINK_SKIP COMPONENT counter)
    if(TARGET counter_program)
      file(RELATIVE_PATH korvel_rpath "${CMAKE_INSTALL_FULL_BINDIR}"
           "${CMAKE_INSTALL_PREFIX}/${korvel_private_libdir}")
      set_property(TARGET counter_program APPEND PROPERTY INSTALL_RPATH "\$ORIGIN/${korvel_rpath}")
    endif()
  endif()
endif()

# --- Unit, settings, documentation ------------------------------------------

configure_file(${PROJECT_SOURCE_DIR}/packaging/korvel-counter.service.in
               ${PROJECT_BINARY_DIR}/packaging/korvel-counter.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/korvel-counter@.service.in
               ${PROJECT_BINARY_DIR}/packaging/korvel-counter@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/korvel-counter.service
              ${PROJECT_BINARY_DIR}/packaging/korvel-counter@.service
        DESTINATION ${KORVEL_SYSTEMD_UNITDIR} COMPONENT counter)

# The settings may hold the camera's password: root only.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvel-counter.env
        DESTINATION ${korvel_env_dir}
        RENAME ${KORVEL_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT counter)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KORVEL_INSTALL_DOCDIR} COMPONENT counter)
# The documentation pages beside it (their pictures stay in the tree).
file(GLOB korvel_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${korvel_doc_pages} DESTINATION ${KORVEL_INSTALL_DOCDIR}/docs COMPONENT counter)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvel-counter.env
              ${PROJECT_SOURCE_DIR}/packaging/robust-tracking.env
        DESTINATION ${KORVEL_INSTALL_DOCDIR}/examples COMPONENT counter)

# --- The plant's collector and page -------------------------------------------

set(KORVEL_PLANT_PACKAGE_NAME korvel-plant)
set(KORVEL_PLANT_ENV_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${KORVEL_PLANT_PACKAGE_NAME}")
set(KORVEL_PLANT_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/korvel-plant")
set(KORVEL_PLANT_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KORVEL_PLANT_PACKAGE_NAME}")
set(KORVEL_PLANT_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${KORVEL_PLANT_INSTALL_DOCDIR}")
if(TARGET korvel-plant)
  install(TARGETS korvel-plant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plant)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/korvel-plant.service.in
                 ${PROJECT_BINARY_DIR}/packaging/korvel-plant.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/korvel-plant.service
          DESTINATION ${KORVEL_SYSTEMD_UNITDIR} COMPONENT plant)
  # The database URL may carry a password: root only.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvel-plant.env
          DESTINATION ${korvel_env_dir}
          RENAME ${KORVEL_PLANT_PACKAGE_NAME}
          PERMISSIONS OWNER_READ OWNER_WRITE
          COMPONENT plant)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KORVEL_PLANT_INSTALL_DOCDIR}
          COMPONENT plant)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/plant.md ${PROJECT_SOURCE_DIR}/docs/mqtt.md
          DESTINATION ${KORVEL_PLANT_INSTALL_DOCDIR}/docs COMPONENT plant)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvel-plant.env
          DESTINATION ${KORVEL_PLANT_INSTALL_DOCDIR}/examples COMPONENT plant)
endif()

# --- Debian package -----------------------------------------------------------

set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL counter)
if(TARGET korvel-plant)
  list(APPEND CPACK_COMPONENTS_ALL plant)
endif()
set(CPACK_PACKAGE_NAME ${KORVEL_PACKAGE_NAME})
set(CPACK_DEBIAN_COUNTER_PACKAGE_NAME ${KORVEL_PACKAGE_NAME})
set(CPACK_DEBIAN_PLANT_PACKAGE_NAME ${KORVEL_PLANT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "counting service for a poultry processing line")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Headless service that counts chickens crossing a line in a camera view.
It detects chickens and cutting boards with a YOLO model on the board's NPU,
tracks them, groups the counts into batches and keeps the batches and daily
totals in an SQLite database. It runs under systemd as the system user
korvel-counter and keeps its data in /var/lib/korvel-counter.")
set(CPACK_COMPONENT_COUNTER_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_COMPONENT_PLANT_DESCRIPTION
"Collector and page of a plant's counting lines.
It stores every batch that the lines' korvel-counter services announce over
MQTT in PostgreSQL, acknowledging a message only once its row is committed,
and serves the plant page, a JSON API, CSV exports and metrics over that
database. It runs under systemd as the system user korvel-plant.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

# A cross build's package is for the board's architecture (the toolchain file
# names it); CPack would otherwise take this machine's.
if(KORVEL_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVEL_DEBIAN_ARCHITECTURE})
endif()

# Dependencies: the shared libraries' packages come from dpkg-shlibdeps; the
# upsert of the daily totals needs SQLite 3.24; the postinst needs adduser or
# the shadow tools (passwd).
set(CPACK_DEBIAN_COUNTER_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.24), adduser | passwd")
set(CPACK_DEBIAN_COUNTER_PACKAGE_RECOMMENDS "sqlite3")
# The collector speaks MQTT 5 (shared subscriptions) and stores in
# PostgreSQL, which may run elsewhere: suggested, not required.
set(CPACK_DEBIAN_PLANT_PACKAGE_DEPENDS "adduser | passwd")
set(CPACK_DEBIAN_PLANT_PACKAGE_SUGGESTS "postgresql (>= 15), mosquitto (>= 2.0)")
# In a cross build, dpkg-shlibdeps looks for the board's libraries in the
# arm64 root (CMAKE_SYSROOT) and for their packages in the root's package
# database (KORVEL_SYSROOT_DPKG, written by scripts/cross-build), with the
# board's architecture and binutils. cpack reads the environment for it from
# a project config file.
set(KORVEL_SYSROOT_DPKG "" CACHE PATH
    "Cross builds: dpkg database of the packages in the sysroot, for dpkg-shlibdeps")
function(korvel_cross_shlibdeps)
  if(NOT CMAKE_SYSROOT OR NOT EXISTS "${KORVEL_SYSROOT_DPKG}/status")
    message(FATAL_ERROR "cross build: the Debian package needs KORVEL_SYSROOT_DPKG, the sysroot's "
                        "package database (scripts/cross-build sets it); got '${KORVEL_SYSROOT_DPKG}'")
  endif()
  set(libdirs "")
  foreach(dir lib/${CMAKE_LIBRARY_ARCHITECTURE} usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} lib usr/lib)
    list(APPEND libdirs "${CMAKE_SYSROOT}/${dir}")
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${libdirs}" PARENT_SCOPE)
  set(config "${PROJECT_BINARY_DIR}/packaging/CPackCrossEnv.cmake")
  file(WRITE "${config}"
       "set(ENV{DPKG_ADMINDIR} [[${KORVEL_SYSROOT_DPKG}]])\n"
       "set(ENV{DEB_HOST_ARCH} [[${KORVEL_DEBIAN_ARCHITECTURE}]])\n"
       "set(ENV{OBJDUMP} [[${CMAKE_OBJDUMP}]])\n")
  set(CPACK_PROJECT_CONFIG_FILE "${config}" PARENT_SCOPE)
endfunction()

find_program(KORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KORVEL_DPKG_SHLIBDEPS)
  # A vendor runtime (librknnrt.so) belongs to no Debian package and is left
  # out of the list; the board's image provides it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    korvel_cross_shlibdeps()
  endif()
else()
  message(STATUS "dpkg-shlibdeps (package dpkg-dev) not found: the Debian package "
                  "lists Debian 12's library packages by hand")
  string(APPEND CPACK_DEBIAN_COUNTER_PACKAGE_DEPENDS
         ", libc6, libstdc++6 (>= 12), libgcc-s1, libopencv-core406, libopencv-imgproc406"
         ", libopencv-imgcodecs406, libopencv-videoio406, libopencv-dnn406, libsystemd0"
         ", libcpp-httplib0.11")
  string(APPEND CPACK_DEBIAN_PLANT_PACKAGE_DEPENDS
         ", libc6, libstdc++6 (>= 12), libgcc-s1, libpq5, libsystemd0"
         ", libcpp-httplib0.11")
endif()

# Maintainer scripts, and the settings file as a conffile (kept on remove,
# never overwritten when edited, deleted on purge).
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${KORVEL_ENV_FILE}\n")
set(CPACK_DEBIAN_COUNTER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_BINARY_DIR}/packaging/conffiles)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/plant/conffiles "${KORVEL_PLANT_ENV_FILE}\n")
set(CPACK_DEBIAN_PLANT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/plant-debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/plant-debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/plant-debian/postrm
    ${PROJECT_BINARY_DIR}/packaging/plant/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
