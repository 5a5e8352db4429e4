# Fails when an object file registers a destructor to run at exit (a static
# of a type with a destructor): exit would destroy it while daemon threads may
# still use it. Process-wide objects are built by lifetime::immortal (core/lifetime.hpp).
#   cmake -DNM=<nm> -DOBJECTS=<objects> -P no_exit_destructors.cmake
set(offenders "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${NM}" -u "${object}" OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
  if(undefined MATCHES "(^|[ \n])(__cxa_atexit|atexit)\n")
    list(APPEND offenders "${object}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR "statics destroyed at exit (build them with lifetime::immortal) in:\n  ${listed}")
endif()
