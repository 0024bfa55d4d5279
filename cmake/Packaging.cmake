# The release package: one ZIP archive holding both executables and the CA bundle at its top
# level (quarvix-server, quarvix-updater, data/ca-bundle.pem), named for the platform it runs on
# the way the automatic update names its downloads: serveur-stockage-{version}-{os}-{arch}.zip.
# Build it with `cmake --build <dir> --target package` (or `cpack` in the build directory); it
# lands in <dir>/packages.

# The platform key, as the update reads it from the running machine: windows, darwin or linux;
# x86_64, arm64 or x86 (any other machine type counts as x86_64).
string(TOLOWER "${CMAKE_SYSTEM_NAME}" QUARVIX_PACKAGE_SYSTEM)
if(QUARVIX_PACKAGE_SYSTEM MATCHES "^win")
    set(QUARVIX_PACKAGE_OS windows)
elseif(QUARVIX_PACKAGE_SYSTEM MATCHES "^darwin")
    set(QUARVIX_PACKAGE_OS darwin)
else()
    set(QUARVIX_PACKAGE_OS linux)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" QUARVIX_PACKAGE_MACHINE)
if(QUARVIX_PACKAGE_MACHINE MATCHES "^(arm64|aarch64)$")
    set(QUARVIX_PACKAGE_ARCH arm64)
elseif(QUARVIX_PACKAGE_MACHINE MATCHES "^(x86|i386|i686)$")
    set(QUARVIX_PACKAGE_ARCH x86)
else()
    set(QUARVIX_PACKAGE_ARCH x86_64)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME serveur-stockage)
set(CPACK_PACKAGE_VENDOR quarvix)
set(CPACK_PACKAGE_VERSION ${QUARVIX_SOFTWARE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Storage-node agent and its update helper")
set(CPACK_PACKAGE_FILE_NAME
    "serveur-stockage-${QUARVIX_SOFTWARE_VERSION}-${QUARVIX_PACKAGE_OS}-${QUARVIX_PACKAGE_ARCH}")
# The files stand at the archive's top level, where the update helper looks for them first.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Debugging symbols stay in the build tree; nodes download what they run.
set(CPACK_STRIP_FILES ON)

# Two builds of one commit give the same package, byte for byte: CPack's own ZIP records each
# file's build time, its owner and the order the install step met the files in, so once it is
# made, cmake/ReproducibleZip.cmake makes the archive again from the same staged files with
# Info-ZIP's zip (fixed order, modes and dates, no owner). Without zip the package is CPack's.
find_program(QUARVIX_ZIP_PROGRAM zip)
if(QUARVIX_ZIP_PROGRAM)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ReproducibleZip.cmake)
    set(CPACK_QUARVIX_ZIP_PROGRAM ${QUARVIX_ZIP_PROGRAM})
    set(CPACK_QUARVIX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
    set(CPACK_QUARVIX_EXECUTABLES
        quarvix-server${CMAKE_EXECUTABLE_SUFFIX} quarvix-updater${CMAKE_EXECUTABLE_SUFFIX})
else()
    message(WARNING "Info-ZIP's zip is not installed (Debian package zip, which "
                    "scripts/install-deps installs): the release package is CPack's own ZIP, "
                    "whose bytes differ from build to build")
endif()
include(CPack)

# The Windows installer beside the ZIP (`--target msi`).
if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake)
endif()
