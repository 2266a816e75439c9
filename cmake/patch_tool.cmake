# The maker's tool naos-patch. Linked as the updater is (self-contained
# static-pie unless NAOS_STATIC is off), so that the package stays free of
# shared-library dependencies. Installed to bin/ with its manual page, into
# the same package as the updater.
add_executable(naos-patch tools/naos_patch/main.cpp)
target_include_directories(naos-patch PRIVATE ${CMAKE_BINARY_DIR}/layers/patchtool)
target_link_libraries(naos-patch PRIVATE naos_patchtool)
if(NAOS_STATIC)
  target_link_libraries(naos-patch PRIVATE -static-pie)
endif()
target_compile_options(naos-patch PRIVATE
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${NAOS_FORTIFY_LEVEL}>")

install(TARGETS naos-patch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/naos-patch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# "naos-patch --version": the package's version.
target_compile_definitions(naos-patch PRIVATE NAOS_PATCH_VERSION="${CPACK_PACKAGE_VERSION}")
