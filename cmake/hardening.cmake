# Hardened optimised builds: the flags Debian's dpkg-buildflags gives every
# package (fortified C library calls, stack protector, stack clash protection,
# control-flow protection on x86, a position-independent executable with
# read-only relocations bound at start), and on Windows the PE equivalents
# (ASLR with a 64-bit address space, a non-executable stack and heap).
#
# The sanitizer and fuzzer builds stay without them: _FORTIFY_SOURCE's checked
# calls hide the accesses AddressSanitizer should see, and those builds are
# for finding faults, not for shipping. QUARVEL_HARDEN=OFF builds without
# them, to compare.
option(QUARVEL_HARDEN "Harden optimised builds (Release, RelWithDebInfo, MinSizeRel)" ON)

if(QUARVEL_HARDEN AND NOT QUARVEL_SANITIZE AND NOT QUARVEL_FUZZ)
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)

  set(quarvel_optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  set(quarvel_harden_compile "")
  set(quarvel_harden_link "")

  # A flag is used only where the compiler (or its linker) takes it for this
  # target: -fcf-protection exists on x86 only, stack clash protection not on
  # every target. Windows probes its stack pages itself and has no use for
  # the ELF control-flow notes; mingw-w64's GCC 12 also fails with an
  # internal error on -fstack-clash-protection. Nor does the exe get the
  # stack protector: mingw-w64's libssp seeds its guard through ADVAPI32's
  # CryptGenRandom, and the exe may import only KERNEL32 and the C runtime.
  set(quarvel_compile_flags "")
  if(NOT WIN32)
    list(APPEND quarvel_compile_flags -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  endif()
  foreach(flag ${quarvel_compile_flags})
    string(MAKE_C_IDENTIFIER "QUARVEL_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      list(APPEND quarvel_harden_compile ${flag})
    endif()
  endforeach()

  if(WIN32)
    # The linker marks the image for ASLR (high entropy) and DEP.
    set(quarvel_link_flags -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
  else()
    # -U first: some compilers define it already, and a second definition
    # with another level is an error.
    list(APPEND quarvel_harden_compile -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
    # -fPIE on everything, the static libraries included, rather than CMake's
    # POSITION_INDEPENDENT_CODE: that builds static libraries with -fPIC,
    # which forbids the compiler to inline or assume its own global
    # functions and costs the image writer some 5 % more instructions.
    check_cxx_compiler_flag(-fPIE QUARVEL_HAS_fPIE)
    if(QUARVEL_HAS_fPIE)
      list(APPEND quarvel_harden_compile -fPIE)
    endif()
    # A static program gets its position independence from
    # cmake/linkage.cmake (-static-pie where the C library has it), and -pie
    # beside -static would ask for a dynamic loader it does not have.
    set(quarvel_link_flags -Wl,-z,relro -Wl,-z,now)
    if(NOT QUARVEL_LINKAGE STREQUAL "static")
      list(PREPEND quarvel_link_flags -pie)
    endif()
  endif()
  foreach(flag ${quarvel_link_flags})
    string(MAKE_C_IDENTIFIER "QUARVEL_LINKS${flag}" var)
    check_linker_flag(CXX ${flag} ${var})
    if(${var})
      list(APPEND quarvel_harden_link ${flag})
    endif()
  endforeach()

  foreach(flag ${quarvel_harden_compile})
    add_compile_options($<${quarvel_optimised}:${flag}>)
  endforeach()
  foreach(flag ${quarvel_harden_link})
    add_link_options($<${quarvel_optimised}:${flag}>)
  endforeach()
endif()
