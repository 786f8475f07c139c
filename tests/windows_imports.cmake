# The DLLs quarvel.exe imports: only KERNEL32 and the C runtime. SHELL32,
# USER32 or GDI32 would make Windows treat the console program as a windowed
# one, which gets no logoff or shutdown event in its console control handler;
# any other DLL, zlib1.dll among them, is one the zip does not ship (zlib is
# linked in from libz.a).
# Usage: cmake -DOBJDUMP=objdump -DPROGRAM=quarvel.exe -P windows_imports.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${headers}")
if(NOT names)
  message(FATAL_ERROR "${PROGRAM}: no imported DLLs found")
endif()
foreach(name ${names})
  string(REPLACE "DLL Name: " "" dll "${name}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "${PROGRAM} imports ${dll}: only KERNEL32 and the C runtime are allowed")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
