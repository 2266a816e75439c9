# The shipped program: a self-contained static-pie executable, its separate
# debug-information file, the manual page, install rules and the Debian
# package. Included right after the `updater` target is made.
#
# The program runs from the unpacked patch on an installed system that is
# older than the patch, so it must not need any shared library of the build
# machine: json-c, libsodium, libzstd, zlib, the C++ runtime and the C
# library are all linked in (Debian's static archives are position independent: their
# objects carry no absolute 32-bit relocation).

include(GNUInstallDirs)

option(NAOS_STATIC "Link the updater as a self-contained static-pie executable" ON)
if(NAOS_SANITIZE AND NAOS_STATIC)
  # The sanitizer runtimes exist only as shared libraries for a PIE.
  message(STATUS "updater: sanitizer build, the program stays dynamically linked")
  set(NAOS_STATIC OFF)
endif()

if(NAOS_STATIC)
  # The imported pkg-config targets name the shared objects; point them at
  # the static archives (with their private dependencies) instead. Every
  # program of the tree then carries its own copy of both libraries.
  foreach(pkg JSONC SODIUM ZSTD ZLIB)
    set(archives)
    foreach(lib IN LISTS ${pkg}_STATIC_LIBRARIES)
      if(lib STREQUAL "pthread")
        continue()  # part of the C library since glibc 2.34
      endif()
      find_library(NAOS_${pkg}_${lib}_ARCHIVE NAMES lib${lib}.a
        HINTS ${${pkg}_STATIC_LIBRARY_DIRS} ${${pkg}_LIBRARY_DIRS} NO_CACHE)
      if(NOT NAOS_${pkg}_${lib}_ARCHIVE)
        message(FATAL_ERROR "updater: no static archive lib${lib}.a for the self-contained build (install the -dev package or configure with -DNAOS_STATIC=OFF)")
      endif()
      list(APPEND archives ${NAOS_${pkg}_${lib}_ARCHIVE})
    endforeach()
    set_target_properties(PkgConfig::${pkg} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives}")
  endforeach()
  # After the objects and after the "-pie" CMake adds for a position
  # independent executable, which would otherwise win over it.
  target_link_libraries(updater PRIVATE -static-pie)
endif()

# Level 3 of the fortified C library calls needs GCC 12 and glibc 2.34; older
# tool chains warn about it and get level 2. Both need optimisation, so a
# Debug build has none.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -Werror")
check_cxx_source_compiles([[
#include <cstring>
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34) || __GNUC__ < 12
#error no level 3
#endif
int main() { return 0; }]] NAOS_HAVE_FORTIFY_3)
unset(CMAKE_REQUIRED_FLAGS)
if(NAOS_HAVE_FORTIFY_3)
  set(NAOS_FORTIFY_LEVEL 3)
else()
  set(NAOS_FORTIFY_LEVEL 2)
endif()
# Only the code that goes into the program: the fortified headers also mark
# many C library calls as results-must-be-used, which the test support code
# does not follow everywhere.
get_property(NAOS_LAYERS GLOBAL PROPERTY NAOS_LAYERS)
foreach(target updater ${NAOS_LAYERS})
  target_compile_options(${target} PRIVATE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${NAOS_FORTIFY_LEVEL}>"
    # A section per function and object, so that the link below keeps only
    # what the program reaches (the layers also serve the maker's tool).
    "$<$<NOT:$<CONFIG:Debug>>:-ffunction-sections;-fdata-sections>")
endforeach()
target_link_options(updater PRIVATE "$<$<NOT:$<CONFIG:Debug>>:LINKER:--gc-sections>")

# Split the debug information off as distributions do: a stripped program
# with a debug link, and the debug file beside it.
find_program(NAOS_OBJCOPY NAMES objcopy REQUIRED)
set(NAOS_SHIPPED_DIR ${CMAKE_BINARY_DIR}/shipped)
add_custom_command(
  OUTPUT ${NAOS_SHIPPED_DIR}/updater ${NAOS_SHIPPED_DIR}/updater.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NAOS_SHIPPED_DIR}
  COMMAND ${NAOS_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib
          $<TARGET_FILE:updater> ${NAOS_SHIPPED_DIR}/updater.debug
  COMMAND ${NAOS_OBJCOPY} --strip-all --add-gnu-debuglink=${NAOS_SHIPPED_DIR}/updater.debug
          $<TARGET_FILE:updater> ${NAOS_SHIPPED_DIR}/updater
  DEPENDS updater
  COMMENT "Splitting the debug information off the updater"
  VERBATIM)
add_custom_target(updater_shipped ALL
  DEPENDS ${NAOS_SHIPPED_DIR}/updater ${NAOS_SHIPPED_DIR}/updater.debug)

# The debug file goes where a debugger looks for it through the debug link:
# the global debug directory followed by the program's own directory. The
# prefix is read at install time, so the package (installed under /usr)
# gets /usr/lib/debug/usr/sbin/updater.debug.
install(PROGRAMS ${NAOS_SHIPPED_DIR}/updater DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${NAOS_SHIPPED_DIR}/updater.debug
  DESTINATION "lib/debug\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
install(FILES ${CMAKE_SOURCE_DIR}/docs/updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_PACKAGE_NAME naos-updater)
set(CPACK_PACKAGE_VENDOR "NAOS")
set(CPACK_PACKAGE_VERSION "1.0.0")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update engine of the NAOS NAS operating system")
set(CPACK_PACKAGE_CONTACT "NAOS maintainers <naos@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The updater is self-contained and needs no shared library at all; the
# maker's tool needs the C library and p11-kit (cmake/patch_tool.cmake),
# named here rather than found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libp11-kit0 (>= 0.23)")
set(CPACK_STRIP_FILES OFF)
include(CPack)
