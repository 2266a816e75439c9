# The program is built in layers, each its own static library:
#
#   corelib            the platform library
#   boot, lib/cksum,   platform pieces on top of it
#   system, storage,
#   disk, ha
#   servicecfg         the service store (uses storage)
#   auth               patch authentication (libsodium), shared with the
#                      maker's tool
#   delta              delta patches (libzstd, on auth), shared with the
#                      maker's tool
#   updater            the engine, on top of everything
#
# A layer compiles against an include root of its own that holds links to
# its own folders and to those of the layers it depends on, and to nothing
# else: an include of a folder the layer does not depend on (the engine's,
# from the platform library) does not compile.

# naos_layer(NAME DIRS dir... [DEPENDS layer...] [LIBS target...] [EXCLUDE regex])
function(naos_layer name)
  cmake_parse_arguments(L "" "EXCLUDE" "DIRS;DEPENDS;LIBS" ${ARGN})
  set(visible ${L_DIRS})
  foreach(dep IN LISTS L_DEPENDS)
    get_target_property(depDirs naos_${dep} NAOS_VISIBLE_DIRS)
    list(APPEND visible ${depDirs})
  endforeach()
  list(REMOVE_DUPLICATES visible)

  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  foreach(dir IN LISTS visible)
    get_filename_component(parent ${root}/${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()

  set(sources)
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()

  add_library(naos_${name} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY NAOS_LAYERS naos_${name})
  set_target_properties(naos_${name} PROPERTIES NAOS_VISIBLE_DIRS "${visible}")
  target_include_directories(naos_${name} PRIVATE ${root})
  foreach(dep IN LISTS L_DEPENDS)
    target_link_libraries(naos_${name} PUBLIC naos_${dep})
  endforeach()
  if(L_LIBS)
    target_link_libraries(naos_${name} PUBLIC ${L_LIBS})
  endif()
endfunction()
