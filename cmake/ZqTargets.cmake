# Helpers shared by the platform layers, the three deliverables and the tests.

include(CMakePackageConfigHelpers)

set(ZQ_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(ZQ_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake")
# The platform layers' public headers, under the project's own prefix so that they
# never shadow (nor are shadowed by) another package's headers of the same name in
# the include directory; the targets export this directory.
set(ZQ_INSTALL_PLATFORM_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME}")

function(zq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# zq_platform_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#
# A stand-in for one in-house library: a static, position-independent library
# whose headers are included as <folder/Header.h>. Built with hidden visibility:
# only what carries VK_API (vksystem/vkExport.h), the types that cross the public
# interface of the deliverables, leaves a deliverable. libMavrolet carries every
# layer whole (see CARRIES_PLATFORM), so that those exported types and the
# process-wide log exist once in a process; each deliverable links the layers it
# uses for everything else, kept inside it.
function(zq_platform_library name)
  set_property(GLOBAL APPEND PROPERTY ZQ_PLATFORM_LAYERS ${name})
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${ZQ_INSTALL_PLATFORM_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  zq_warnings(${name})
endfunction()

# zq_deliverable(<Name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [DELIVERABLE_DEPS ...]
#                [CARRIES_PLATFORM])
#
# Builds <name>_objects (an object library, hidden visibility, so that only what
# carries the library's export macro leaves the library) and the shared library
# <Name> from those objects. Tests link the objects directly so that they can
# reach the internal classes; users link <Name>::<Name>. The deliverable that
# CARRIES_PLATFORM links every platform layer whole, and so holds the layers'
# exported types; the others link the layers they name after it, and so take from
# the layers only what the carrier keeps hidden.
function(zq_deliverable Name)
  cmake_parse_arguments(ARG "CARRIES_PLATFORM" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;DELIVERABLE_DEPS" ${ARGN})
  get_property(platform_layers GLOBAL PROPERTY ZQ_PLATFORM_LAYERS)
  set(shared_private_deps ${ARG_PRIVATE_DEPS})
  if(ARG_CARRIES_PLATFORM)
    # The layers' own dependencies (libpq, libcurl, ...) come with the ordinary link.
    list(APPEND shared_private_deps ${platform_layers})
  endif()
  string(TOLOWER ${Name} lower)
  string(TOUPPER ${Name} upper)
  set(objects ${lower}_objects)

  add_library(${objects} OBJECT ${ARG_SOURCES})
  target_include_directories(${objects} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_definitions(${objects} PRIVATE ${upper}_BUILDING=1)
  set_target_properties(${objects} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  set(dep_objects)
  foreach(dep ${ARG_DELIVERABLE_DEPS})
    string(TOLOWER ${dep} dep_lower)
    list(APPEND dep_objects ${dep_lower}_objects)
  endforeach()
  target_link_libraries(${objects} PUBLIC ${dep_objects} ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS})
  zq_warnings(${objects})
  set_property(GLOBAL PROPERTY ZQ_CLOSURE_${lower} ${lower})
  foreach(dep ${ARG_DELIVERABLE_DEPS})
    string(TOLOWER ${dep} dep_lower)
    get_property(dep_closure GLOBAL PROPERTY ZQ_CLOSURE_${dep_lower})
    set_property(GLOBAL APPEND PROPERTY ZQ_CLOSURE_${lower} ${dep_closure})
  endforeach()

  add_library(${Name} SHARED $<TARGET_OBJECTS:${objects}>)
  add_library(${Name}::${Name} ALIAS ${Name})
  target_include_directories(${Name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${ZQ_INSTALL_PLATFORM_INCLUDEDIR}>)
  # Every deliverable this one stands on comes before the platform layers on the
  # link line, so that what the carrier exports binds to the carrier's one copy and
  # only what it keeps hidden is taken from the layers.
  set(deliverables_below)
  foreach(dep ${ARG_DELIVERABLE_DEPS})
    get_property(dep_below GLOBAL PROPERTY ZQ_DELIVERABLES_BELOW_${dep})
    list(APPEND deliverables_below ${dep} ${dep_below})
  endforeach()
  list(REMOVE_DUPLICATES deliverables_below)
  set_property(GLOBAL PROPERTY ZQ_DELIVERABLES_BELOW_${Name} ${deliverables_below})
  target_link_libraries(${Name}
    PUBLIC ${ARG_DELIVERABLE_DEPS} ${ARG_PUBLIC_DEPS}
    PRIVATE ${deliverables_below} ${shared_private_deps})
  # Every symbol a library needs must be found when it is linked, not at load time.
  target_link_options(${Name} PRIVATE "LINKER:--no-undefined")
  if(ARG_DELIVERABLE_DEPS)
    # With --as-needed (the toolchain's default), what a deliverable below defines
    # does not count until this library's own objects use it, and the linker would
    # take a second copy from the layers (a second process-wide log, for one).
    target_link_options(${Name} PRIVATE "LINKER:--no-as-needed")
  endif()
  if(ARG_CARRIES_PLATFORM)
    # Whole archives, so that the layers' symbols the other deliverables use are
    # all here, including those this library does not call itself.
    set(archives)
    foreach(layer ${platform_layers})
      list(APPEND archives "$<TARGET_FILE:${layer}>")
    endforeach()
    target_link_options(${Name} PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
    add_dependencies(${Name} ${platform_layers})
  endif()
  set_target_properties(${Name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${ZQ_SOVERSION}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    EXPORT_NAME ${Name})

  install(TARGETS ${Name} EXPORT ${Name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${Name}Targets NAMESPACE ${Name}::
    DESTINATION ${ZQ_INSTALL_CMAKEDIR}/${Name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${Name}Config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${Name}Config.cmake
    INSTALL_DESTINATION ${ZQ_INSTALL_CMAKEDIR}/${Name})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${Name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/${Name}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${Name}ConfigVersion.cmake
    DESTINATION ${ZQ_INSTALL_CMAKEDIR}/${Name})
endfunction()

# The object libraries a test must link to use <lower> and what it stands on.
function(zq_deliverable_objects out lower)
  get_property(closure GLOBAL PROPERTY ZQ_CLOSURE_${lower})
  list(REMOVE_DUPLICATES closure)
  set(result)
  foreach(item ${closure})
    list(APPEND result ${item}_objects)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Installs the public headers of the deliverables (under include/<library>/) and of
# the platform layers (under ZQ_INSTALL_PLATFORM_INCLUDEDIR). A header is public when
# it declares something exported (it uses an export macro: MAVROLET_API, VK_API...)
# or when a public header includes it; every other header stays in the source tree.
# Called once, after every library is defined.
function(zq_install_public_headers)
  set(candidates)
  foreach(dir mavrolet torvane kestrune platform)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND candidates ${headers})
  endforeach()
  set(pending)
  foreach(header ${candidates})
    file(STRINGS ${header} exporting REGEX "[A-Z]+_API")
    if(exporting)
      list(APPEND pending ${header})
    endif()
  endforeach()
  set(public)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST public)
      continue()
    endif()
    list(APPEND public ${header})
    file(STRINGS ${header} includes REGEX "^#include \"[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      foreach(base ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform)
        if(EXISTS ${base}/${included} AND NOT IS_DIRECTORY ${base}/${included})
          list(APPEND pending ${base}/${included})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  foreach(header ${public})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    if(relative MATCHES "^platform/(.*)$")
      set(relative ${CMAKE_MATCH_1})
      set(destination ${ZQ_INSTALL_PLATFORM_INCLUDEDIR})
    else()
      set(destination ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
    get_filename_component(subdir ${relative} DIRECTORY)
    install(FILES ${header} DESTINATION ${destination}/${subdir})
  endforeach()
endfunction()
