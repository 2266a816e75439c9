# Warnings and hardening flags for every target of the tree. Included before
# any target is made, so the flags reach the library, the program, the tests
# and the benchmarks alike.

add_compile_options(-Wall -Wextra -Wformat=2 -Wshadow)

# A user's build must not fail on a newer compiler's false alarm; CI and the
# test script turn this on for every build they make.
option(NAOS_WERROR "Treat compiler warnings as errors" OFF)
if(NAOS_WERROR)
  add_compile_options(-Werror)
endif()

# The program runs as root on the appliance from an update package.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
add_link_options(LINKER:-z,relro LINKER:-z,now)
# _FORTIFY_SOURCE and the static link of the program: cmake/shipping.cmake.
# The shipped program comes with a separate debug-information file, so the
# release build carries debug information too (it is split off, not shipped
# in the program).
add_compile_options("$<$<CONFIG:Release>:-g>")
