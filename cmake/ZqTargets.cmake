# Helpers shared by the platform layers, the three deliverables and the tests.

include(CMakePackageConfigHelpers)

set(ZQ_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(ZQ_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake")

function(zq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# zq_platform_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#
# A stand-in for one in-house library: a static, position-independent library
# whose headers are included as <folder/Header.h>. Its symbols keep the default
# visibility: in the real platform these live in shared libraries of their own,
# and their types (variants, connection parameters, URLs, the process-wide log
# instance) cross the public interface of the deliverables, so the users of a
# deliverable must reach them. To keep one copy of each in a process, libMavrolet
# carries every layer whole (see CARRIES_PLATFORM) and the other deliverables use
# that copy through their link to libMavrolet.
function(zq_platform_library name)
  set_property(GLOBAL APPEND PROPERTY ZQ_PLATFORM_LAYERS ${name})
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  zq_warnings(${name})
endfunction()

# zq_deliverable(<Name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [DELIVERABLE_DEPS ...]
#                [CARRIES_PLATFORM])
#
# Builds <name>_objects (an object library, hidden visibility, so that only what
# carries the library's export macro leaves the library) and the shared library
# <Name> from those objects. Tests link the objects directly so that they can
# reach the internal classes; users link <Name>::<Name>. Platform layers named in
# the dependencies give their headers to the objects; only the deliverable that
# CARRIES_PLATFORM links them, all of them and whole.
function(zq_deliverable Name)
  cmake_parse_arguments(ARG "CARRIES_PLATFORM" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;DELIVERABLE_DEPS" ${ARGN})
  get_property(platform_layers GLOBAL PROPERTY ZQ_PLATFORM_LAYERS)
  set(shared_private_deps ${ARG_PRIVATE_DEPS})
  if(platform_layers)
    list(REMOVE_ITEM shared_private_deps ${platform_layers})
  endif()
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
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${Name}
    PUBLIC ${ARG_DELIVERABLE_DEPS} ${ARG_PUBLIC_DEPS}
    PRIVATE ${shared_private_deps})
  # Every symbol a library needs must be found when it is linked, not at load time.
  target_link_options(${Name} PRIVATE "LINKER:--no-undefined")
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
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${lower}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lower}
    FILES_MATCHING PATTERN "*.h" PATTERN "resources" EXCLUDE)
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
