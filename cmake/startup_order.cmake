# Places the functions listed in cmake/startup-order.txt together at the start of the program's code, in
# the list's order: a command then maps a few neighbouring pages of the program instead of one in every
# corner of it, which is most of its start-up page faults and of its resident memory. An optimisation only:
# a name that matches nothing is skipped, and without the list the link is the default one.
# startup_order(<target>): only with GNU ld, whose scripts can name input sections one by one; each
# function is in a section of its own (-ffunction-sections, as libstdc++.a is built too).
function(startup_order target)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/startup-order.ld)
  if(NOT EXISTS ${list_file})
    return()
  endif()
  # The functions above the list's "#### apart" line (those of a subscriber, over TLS too) are mapped on their
  # own: the kernel maps the pages around each one a process touches, up to 64 KiB, but never past the end
  # of a mapping, so a subscriber then maps its own code and no page of the other commands'.
  file(STRINGS ${list_file} lines REGEX "^([A-Za-z_][A-Za-z0-9_.$]*|#### apart.*)$")
  set(body "")
  set(rest "")
  set(part body)
  foreach(line IN LISTS lines)
    if(line MATCHES "^#### apart")
      set(part rest)
      continue()
    endif()
    # ".text.NAME.*": the compiler's clones of the function (".isra.0", ".constprop.1", ...), whose
    # suffixes the list leaves out; a clone it guessed cold is in ".text.unlikely.NAME.*" (the cold part
    # of a function, ".text.unlikely.NAME", stays where it is).
    string(APPEND ${part} "    *(.text.hot.${line} .text.startup.${line} .text.${line} .text.${line}.* .text.unlikely.${line}.*)\n")
  endforeach()
  # The C runtime's start code (_start and its neighbours) runs first in every command, its end code (.fini)
  # last: at the end of the code it would map a window of pages of its own at every exit.
  set(runtime "    *crt1.o(.text .text.*)\n    *crti.o(.text .text.*)\n    *crtbegin*.o(.text .text.*)\n    KEEP (*(SORT_NONE(.fini)))\n")
  # A page left out between two parts makes the linker give the second a segment, and so a mapping, of its
  # own. The read-only data is set apart from the unwind tables the same way: a command that reads a
  # constant then maps the data and not the tables beside it, which only an exception reads.
  set(apart "  . = ALIGN(CONSTANT (MAXPAGESIZE)) + CONSTANT (MAXPAGESIZE);\n")
  file(CONFIGURE OUTPUT ${script} CONTENT
       "SECTIONS\n{\n  .text.startup_order :\n  {\n${runtime}${body}  }\n${apart}  .text.startup_order_rest :\n  {\n${rest}  }\n}\nINSERT BEFORE .text;\nSECTIONS\n{\n${apart}}\nINSERT AFTER .rodata;\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})

  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS "-Wl,-T,${script}")
  check_cxx_source_compiles("int main() { return 0; }" ZARVO_LINKER_TAKES_ORDER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT ZARVO_LINKER_TAKES_ORDER)
    return()
  endif()
  target_link_options(${target} PRIVATE "-Wl,-T,${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})

  # Every link says how much of the list it found. A name the program no longer has matches nothing and is
  # skipped: the order is an optimisation, and no build or test fails on a stale list.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a OUTPUT_VARIABLE libstdcxx
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(check ${PROJECT_SOURCE_DIR}/scripts/startup-order-check.sh)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND bash ${check} $<TARGET_FILE:${target}> ${list_file} ${libstdcxx} || true VERBATIM)
endfunction()
