# The maker's tool naos-patch. It loads the PKCS#11 modules of hardware
# tokens through p11-kit, so it is a dynamically linked program: a module
# is a shared library and needs the one C library of the process. Built
# self-contained otherwise (NAOS_STATIC): libsodium and the C++ runtime are
# linked in, and it needs only the C library and libp11-kit, which the
# package depends on. Installed to bin/ with its manual page, into the same
# package as the updater.
add_executable(naos-patch tools/naos_patch/main.cpp)
target_include_directories(naos-patch PRIVATE ${CMAKE_BINARY_DIR}/layers/patchtool)
target_link_libraries(naos-patch PRIVATE naos_patchtool)
if(NAOS_STATIC)
  target_link_options(naos-patch PRIVATE -static-libstdc++ -static-libgcc)
endif()
target_compile_options(naos-patch PRIVATE
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${NAOS_FORTIFY_LEVEL}>")

install(TARGETS naos-patch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/naos-patch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# "naos-patch --version": the package's version.
target_compile_definitions(naos-patch PRIVATE NAOS_PATCH_VERSION="${CPACK_PACKAGE_VERSION}")
