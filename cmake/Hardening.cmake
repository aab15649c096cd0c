# SPDX-License-Identifier: MIT
# Debian's hardening flags for optimised builds (what a distribution's
# package gets): fortified string functions, stack protector and stack
# clash protection, read-only relocations with immediate binding, PIE.
# Taken from dpkg-buildflags when it is there, so the build follows the
# distribution's choice; the same set by hand otherwise.  Sanitizer, fuzz
# and Debug builds keep their own flags (fortification needs optimisation).
option(SCSI2TAP_HARDENING "Build optimised builds with Debian's hardening flags" ON)
set(S2T_HARDENED OFF)

if(SCSI2TAP_HARDENING AND NOT SCSI2TAP_SANITIZE AND NOT SCSI2TAP_TSAN AND NOT SCSI2TAP_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(S2T_HARDENED ON)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  find_program(S2T_DPKG_BUILDFLAGS dpkg-buildflags)
  set(s2t_hardening_compile)
  set(s2t_hardening_link)
  if(S2T_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${S2T_DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(f ${flags})
        # Optimisation, debug information and path maps stay the build type's.
        if(f MATCHES "^-O|^-g|^-ffile-prefix-map|^-fdebug-prefix-map")
          continue()
        endif()
        if(kind STREQUAL "LDFLAGS")
          list(APPEND s2t_hardening_link ${f})
        else()
          list(APPEND s2t_hardening_compile ${f})
        endif()
      endforeach()
    endforeach()
  else()
    set(s2t_hardening_compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
                              -fcf-protection -Wformat -Werror=format-security)
    set(s2t_hardening_link -Wl,-z,relro -Wl,-z,now)
  endif()
  # Stack clash and control-flow protection, where the compiler has them
  # and the distribution's defaults do not already ask for them.
  include(CheckCXXCompilerFlag)
  foreach(f -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "S2T_HAS${f}" var)
    check_cxx_compiler_flag(${f} ${var})
    if(${var} AND NOT f IN_LIST s2t_hardening_compile)
      list(APPEND s2t_hardening_compile ${f})
    endif()
  endforeach()
  add_compile_options(${s2t_hardening_compile})
  add_link_options(${s2t_hardening_link})
  message(STATUS "Hardening: ${s2t_hardening_compile} ${s2t_hardening_link}")
endif()
