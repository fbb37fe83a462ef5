# cpack -G DEB: a Debian package of what cmake --install puts in place, its
# dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "The Korvane authors")
set(CPACK_PACKAGE_CONTACT "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "converts raster images into tiled, cloud-optimised GeoTIFF maps")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file names the client library alone, the one other packages
# link to. libQuarnel.so is the converter's plug-in, loaded from libexec by
# that file name, its soname too, without a version: CPack's own shlibs
# would take every shared object, and warns on one of no version.
get_target_property(client_soversion korvane_client_shared SOVERSION)
file(WRITE ${PROJECT_BINARY_DIR}/debian/shlibs
     "libkorvane-client ${client_soversion} ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})\n")
# As Debian's policy has it: stripped programs, and the client library's
# cache refreshed by a trigger (doc/CMakeLists.txt adds the compressed man
# pages, the copyright file and the changelog).
set(CPACK_STRIP_FILES ON)
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/shlibs)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "korvane-run converts PNG, JPEG, TIFF, WebP and PNM images into tiled,\n compressed, cloud-optimised GeoTIFF maps with overviews, through the\n korvane converter and its reference raster library. The client library\n and its headers are for programs that drive the converter.")
include(CPack)
