# Packages of what `cmake --install` installs: a Debian package and a
# tarball, both named with the project's one version (PROJECT_VERSION, which
# is also what every program's --version prints).
#
#   cmake --build build --target package     (or: cd build && cpack)

set(DRENNIK_PACKAGE_MAINTAINER "drennik developers <drennik@example.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME drennik)
set(CPACK_PACKAGE_VENDOR "drennik developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "VirtualBox VM as a task of the ORVIK volunteer-computing client")
set(CPACK_PACKAGE_DESCRIPTION
    "drennik builds a virtual machine from a job's description through VBoxManage,\n\
starts and supervises it, pauses and resumes it at the client's request,\n\
checkpoints it as snapshots and reports its progress, trickles and uploads\n\
to the client.")
set(CPACK_PACKAGE_CONTACT "${DRENNIK_PACKAGE_MAINTAINER}")

# The packages carry stripped programs, as a distribution's do; the build
# tree keeps its symbols for debugging and the crash report.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME drennik)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRENNIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# VirtualBox is what the program drives, but it is found at run time on the
# client's PATH and may come from anywhere, so the package does not name it.
# Beyond that the program needs only the C and C++ run-time libraries: worked
# out by dpkg-shlibdeps where it and file(1) are at hand, else named as such.
find_program(DRENNIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(DRENNIK_FILE_PROGRAM file)
mark_as_advanced(DRENNIK_DPKG_SHLIBDEPS DRENNIK_FILE_PROGRAM)
if(DRENNIK_DPKG_SHLIBDEPS AND DRENNIK_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
