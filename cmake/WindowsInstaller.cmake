# The Windows installer: `cmake --build build-windows --target msi` makes
# packages/serveur-stockage-{version}-windows-x86_64.msi with wixl (Debian's msitools), from
# packaging/windows/quarvix-server.wxs.in. The sources it names are the built executables, the
# shipped CA bundle and the settings template; the generated
# build-windows/packaging/quarvix-server.wxs takes its version from wixl's "-D Version=...", so
# that a test can make an upgrade of a higher version from the same files.
find_program(QUARVIX_WIXL wixl)
if(NOT QUARVIX_WIXL)
    message(STATUS "wixl not found (Debian package wixl, scripts/install-deps --windows): "
                   "no msi target")
    return()
endif()

# wixl reads each Source relative to the folder of the .wxs file, never as an absolute path.
set(QUARVIX_MSI_SERVER "$<TARGET_FILE:quarvix-server>")
set(QUARVIX_MSI_UPDATER "$<TARGET_FILE:quarvix-updater>")
set(QUARVIX_MSI_CA_BUNDLE "${CMAKE_BINARY_DIR}/src/data/ca-bundle.pem")
set(QUARVIX_MSI_SOURCE "${CMAKE_BINARY_DIR}/packaging/quarvix-server.wxs")
set(QUARVIX_MSI_DASHBOARD_LINK "${CMAKE_SOURCE_DIR}/packaging/windows/dashboard.url")
set(QUARVIX_MSI_SETTINGS_TEMPLATE "${CMAKE_SOURCE_DIR}/packaging/windows/quarvix-server.env.exemple")
set(QUARVIX_MSI_DEPENDS ${QUARVIX_MSI_SOURCE} ${QUARVIX_MSI_DASHBOARD_LINK}
    ${QUARVIX_MSI_SETTINGS_TEMPLATE})
foreach(file IN ITEMS SERVER UPDATER CA_BUNDLE DASHBOARD_LINK SETTINGS_TEMPLATE)
    set(QUARVIX_MSI_${file} "$<PATH:RELATIVE_PATH,${QUARVIX_MSI_${file}},${CMAKE_BINARY_DIR}/packaging>")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quarvix-server.wxs.in
               ${CMAKE_BINARY_DIR}/packaging/quarvix-server.wxs.configured @ONLY)
file(GENERATE OUTPUT ${QUARVIX_MSI_SOURCE}
     INPUT ${CMAKE_BINARY_DIR}/packaging/quarvix-server.wxs.configured)

set(QUARVIX_MSI_FILE
    "${CMAKE_BINARY_DIR}/packages/serveur-stockage-${QUARVIX_SOFTWARE_VERSION}-windows-x86_64.msi")
add_custom_command(
    OUTPUT ${QUARVIX_MSI_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packages
    COMMAND ${QUARVIX_WIXL} -a x64 -D Version=${QUARVIX_SOFTWARE_VERSION} -o ${QUARVIX_MSI_FILE}
            ${QUARVIX_MSI_SOURCE}
    DEPENDS quarvix-server quarvix-updater quarvix_ca_bundle ${QUARVIX_MSI_DEPENDS}
    COMMENT "Windows installer (wixl)")
add_custom_target(msi DEPENDS ${QUARVIX_MSI_FILE})
