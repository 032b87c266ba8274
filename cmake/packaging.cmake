# Packaging: the man page, the files installed beside the binary, and the
# Debian package built with `cpack -G DEB` in the build directory.

set(VANTREL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VANTREL_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# The man page comes from the same Usage() text that `vantrel -h` prints.
# flags.cc is compiled in directly so the page needs only the base module,
# not the whole program.
add_executable(vantrel_man ${VANTREL_PACKAGING_DIR}/man/vantrel_man.cc
                           ${PROJECT_SOURCE_DIR}/src/app/flags.cc)
target_include_directories(vantrel_man PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantrel_man PRIVATE vantrel_base)
target_compile_definitions(vantrel_man PRIVATE VANTREL_VERSION="${PROJECT_VERSION}")

add_custom_command(
  OUTPUT ${VANTREL_PACKAGING_OUT}/vantrel.1 ${VANTREL_PACKAGING_OUT}/vantrel.1.gz
  COMMAND vantrel_man ${VANTREL_PACKAGING_OUT}/vantrel.1
  COMMAND gzip -9 -n -k -f ${VANTREL_PACKAGING_OUT}/vantrel.1
  DEPENDS vantrel_man
  COMMENT "Generating the vantrel(1) man page"
  VERBATIM)
add_custom_target(vantrel_manpage ALL
  DEPENDS ${VANTREL_PACKAGING_OUT}/vantrel.1 ${VANTREL_PACKAGING_OUT}/vantrel.1.gz)

configure_file(${VANTREL_PACKAGING_DIR}/systemd/vantrel.service.in
               ${VANTREL_PACKAGING_OUT}/vantrel.service @ONLY)

# The binary goes to <prefix>/bin (top-level CMakeLists.txt); the package's
# prefix is /usr. The configuration and the unit have fixed system paths.
install(FILES ${VANTREL_PACKAGING_OUT}/vantrel.1.gz DESTINATION share/man/man1)
install(FILES ${VANTREL_PACKAGING_DIR}/etc/vantrel.yml DESTINATION /etc/vantrel)
install(FILES ${VANTREL_PACKAGING_OUT}/vantrel.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/configuration.md ${PROJECT_SOURCE_DIR}/docs/tls.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION share/doc/vantrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vantrel maintainers <maintainers@vantrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edge proxy: transparent gRPC relay and HTTP forward proxy")
set(CPACK_PACKAGE_DESCRIPTION
    "vantrel relays every gRPC call on one port to an inner gRPC gateway, whatever its service or method, and serves an HTTP forward proxy with CONNECT tunnels on another. Both listeners can demand mutual TLS.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays: the logger's stack traces read function names and
# source lines from it.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

find_program(VANTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Debian 12's run-time libraries of the build's dependencies, and procps
  # for the unit's ExecReload (/bin/kill).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libcurl4 (>= 7.88), libnghttp2-14, libssl3 (>= 3.0), libyaml-cpp0.7, libinih1, zlib1g, procps")
endif()
# Verifying https origins needs the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)

set(VANTREL_DEBIAN_CONTROL ${VANTREL_PACKAGING_OUT}/debian)
foreach(script postinst prerm postrm)
  file(COPY ${VANTREL_PACKAGING_DIR}/debian/${script} DESTINATION ${VANTREL_DEBIAN_CONTROL}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${VANTREL_PACKAGING_DIR}/debian/conffiles DESTINATION ${VANTREL_DEBIAN_CONTROL}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VANTREL_DEBIAN_CONTROL}/postinst ${VANTREL_DEBIAN_CONTROL}/prerm
    ${VANTREL_DEBIAN_CONTROL}/postrm ${VANTREL_DEBIAN_CONTROL}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

if(VANTREL_TESTS)
  # The documented gRPC example stays compilable.
  add_executable(vantrel_grpc_call_example ${PROJECT_SOURCE_DIR}/docs/examples/grpc_call.cc)
  target_link_libraries(vantrel_grpc_call_example PRIVATE PkgConfig::GRPCPP)
endif()

# Builds the .deb, unpacks it into a scratch root, checks its unit and runs the
# unit's command line. A
# sanitizer build is not what ships, so only the normal build runs it.
if(VANTREL_TESTS AND NOT VANTREL_SANITIZE)
  add_test(NAME package_e2e
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_e2e PROPERTIES
    TIMEOUT 600
    RUN_SERIAL ON
    SKIP_RETURN_CODE 77
    LABELS package)
endif()
