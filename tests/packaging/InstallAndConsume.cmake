# Installs the build into a fresh prefix, checks what was installed, then
# configures, builds and runs a small project that finds the libraries with
# find_package, as a user's project would. Every installed header must compile on
# its own in that project: an internal header (or one that needs the build's own
# definitions) has no place in the install.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "install failed: ${result}")
endif()

# The include directory holds the three libraries' folders and the project's own
# prefix for the platform layers' headers, nothing else.
set(include_dir ${WORK_DIR}/prefix/include)
file(GLOB top_level RELATIVE ${include_dir} ${include_dir}/*)
list(SORT top_level)
if(NOT top_level STREQUAL "ZqServerCore;kestrune;mavrolet;torvane")
  message(FATAL_ERROR "unexpected entries in the installed include directory: ${top_level}")
endif()
file(GLOB_RECURSE headers RELATIVE ${include_dir} ${include_dir}/*)
set(internal)
foreach(header ${headers})
  if(header MATCHES "/cipher/|/detail/|Impl\\.h$|Internal\\.h$")
    list(APPEND internal ${header})
  endif()
endforeach()
if(internal)
  message(FATAL_ERROR "internal headers installed: ${internal}")
endif()
set(header_checks ${WORK_DIR}/header-checks)
file(MAKE_DIRECTORY ${header_checks})
set(index 0)
foreach(header ${headers})
  string(REGEX REPLACE "^ZqServerCore/" "" included ${header})
  file(WRITE ${header_checks}/header${index}.cpp "#include <${included}>\n")
  math(EXPR index "${index} + 1")
endforeach()

foreach(step configure build run)
  if(step STREQUAL configure)
    set(command ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G Ninja
      -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
      -DHEADER_CHECKS_DIR=${header_checks})
  elseif(step STREQUAL build)
    set(command ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  else()
    set(command ${WORK_DIR}/build/consumer)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result)
    message(FATAL_ERROR "consumer ${step} failed (${result}):\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "${out}")
