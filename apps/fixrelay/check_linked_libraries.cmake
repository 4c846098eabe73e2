# Fails the build when the GNSS service links a shared library it should carry itself: a second,
# shared copy of the C++ runtime beside the built-in one (see src/builtin_libraries.cpp).
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not read the dynamic section of ${BINARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(lib ${needed})
  if(lib MATCHES "libstdc\\+\\+|libgcc_s|libspdlog|libfmt")
    message(FATAL_ERROR "${BINARY} links ${lib}; define what it needs in src/builtin_libraries.cpp")
  endif()
endforeach()
