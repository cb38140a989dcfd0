# Each library exports its interface and keeps its internals hidden. The cipher
# toolkit in particular is carried by libTorvane and libKestrune with different key
# phrases; an exported copy could bind a caller (or the other library) to the wrong
# keys.
find_program(NM nm REQUIRED)
foreach(library ${LIBRARIES})
  execute_process(COMMAND ${NM} -D -C --defined-only ${library}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  get_filename_component(name ${library} NAME)
  string(REGEX MATCH "lib([A-Za-z]+)\\.so" _ ${name})
  set(lib ${CMAKE_MATCH_1})
  if(NOT symbols MATCHES "${lib}::Version::GetStringMajorMinorReleaseRevisionDate")
    message(FATAL_ERROR "${name} does not export ${lib}::Version")
  endif()
  foreach(forbidden "AesCipherer" "AesKey" "createCipherer" "ivFromText" "SecretsFile")
    if(symbols MATCHES "${forbidden}")
      string(REGEX MATCHALL "[^\n]*${forbidden}[^\n]*" lines "${symbols}")
      message(FATAL_ERROR "${name} exports internal symbols:\n${lines}")
    endif()
  endforeach()
endforeach()
