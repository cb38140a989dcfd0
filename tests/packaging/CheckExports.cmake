# Each library exports its own interface and keeps everything else hidden.
#  - The cipher toolkit is carried by libTorvane and libKestrune with different key
#    phrases; an exported copy could bind a caller (or the other library) to the
#    wrong keys.
#  - Test hooks (clock controls, recording stand-ins) never ship, and the templates
#    the layers instantiate (RapidJSON's) must not interpose on a host program's own.
#  - Of the platform layers, only the types declared "class VK_API" or "struct
#    VK_API" (the types that cross the public interface, and the process-wide log)
#    are exported, and only by libMavrolet, which carries the layers: one copy of
#    each in a process.
find_program(NM nm REQUIRED)
find_program(CXXFILT c++filt REQUIRED)

# The exported platform types, as the headers declare them.
set(platform_types)
file(GLOB_RECURSE platform_headers ${PLATFORM_DIR}/*.h)
foreach(header ${platform_headers})
  file(STRINGS ${header} declarations REGEX "^(class|struct) VK_API ")
  foreach(declaration ${declarations})
    string(REGEX REPLACE "^(class|struct) VK_API ([A-Za-z0-9_:]+).*" "\\2" type "${declaration}")
    string(REGEX REPLACE ".*::" "" type "${type}")
    list(APPEND platform_types ${type})
  endforeach()
endforeach()
if(NOT platform_types)
  message(FATAL_ERROR "no class or struct VK_API found under ${PLATFORM_DIR}")
endif()
list(JOIN platform_types "|" platform_types_regex)
# Mangled names owned by a platform namespace (functions, data, typeinfo, vtables).
set(platform_owned "^_Z(T[IVST])?N[KVRO]*(2vk|6vkPgDb|2zq9migration|2xw)[0-9]")

foreach(library ${LIBRARIES})
  get_filename_component(name ${library} NAME)
  string(REGEX MATCH "lib([A-Za-z]+)\\.so" _ ${name})
  set(lib ${CMAKE_MATCH_1})
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${library}
    OUTPUT_VARIABLE table RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  # One mangled name per line, then the same lines demangled.
  string(REGEX REPLACE "([^ \n]+) [^\n]*" "\\1" mangled "${table}")
  set(mangled_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.symbols)
  file(WRITE ${mangled_file} "${mangled}")
  execute_process(COMMAND ${CXXFILT} INPUT_FILE ${mangled_file} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "c++filt failed on the symbols of ${library}")
  endif()

  if(NOT symbols MATCHES "${lib}::Version::GetStringMajorMinorReleaseRevisionDate")
    message(FATAL_ERROR "${name} does not export ${lib}::Version")
  endif()
  foreach(forbidden "AesCipherer" "AesKey" "createCipherer" "ivFromText" "SecretsFile" "ForTests" "rapidjson"
                    "zqtest" "Recording")
    if(symbols MATCHES "${forbidden}")
      string(REGEX MATCHALL "[^\n]*${forbidden}[^\n]*" lines "${symbols}")
      list(JOIN lines "\n" lines)
      message(FATAL_ERROR "${name} exports internal or test-only symbols (${forbidden}):\n${lines}")
    endif()
  endforeach()

  # Platform symbols: only the VK_API types, only from the carrier.
  string(REPLACE "\n" ";" mangled_list "${mangled}")
  string(REPLACE "[" "<" symbols_escaped "${symbols}")
  string(REPLACE "]" ">" symbols_escaped "${symbols_escaped}")
  string(REPLACE ";" "," symbols_escaped "${symbols_escaped}")
  string(REPLACE "\n" ";" symbol_list "${symbols_escaped}")
  set(wrong)
  set(index 0)
  foreach(symbol ${mangled_list})
    if(symbol MATCHES "${platform_owned}")
      list(GET symbol_list ${index} demangled)
      if(NOT lib STREQUAL "Mavrolet" OR
         NOT demangled MATCHES "(^| )(vk|vkPgDb|zq|xw)(::[A-Za-z0-9_]+)*::(${platform_types_regex})(::|$)")
        list(APPEND wrong "${demangled}")
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  if(wrong)
    list(JOIN wrong "\n" wrong)
    message(FATAL_ERROR "${name} exports platform symbols that are not part of the interface "
      "(only libMavrolet exports the platform's \"class VK_API\" and \"struct VK_API\" types):\n${wrong}")
  endif()
endforeach()
