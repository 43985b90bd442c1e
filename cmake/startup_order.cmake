# Places the functions listed in cmake/startup-order.txt together at the start of the program's code, in
# the list's order: a command then maps a few neighbouring pages of the program instead of one in every
# corner of it, which is most of its start-up page faults and of its resident memory.
# startup_order(<target>): only with GNU ld, whose scripts can name input sections one by one; each
# function is in a section of its own (-ffunction-sections, as libstdc++.a is built too).
function(startup_order target)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/startup-order.ld)
  file(STRINGS ${list_file} names REGEX "^[A-Za-z_][A-Za-z0-9_.$]*$")
  set(body "")
  foreach(name IN LISTS names)
    string(APPEND body "    *(.text.hot.${name} .text.startup.${name} .text.${name})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${script} CONTENT
       "SECTIONS\n{\n  .text.startup_order :\n  {\n${body}  }\n}\nINSERT BEFORE .text;\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})

  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS "-Wl,-T,${script}")
  check_cxx_source_compiles("int main() { return 0; }" ZARVO_LINKER_TAKES_ORDER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(ZARVO_LINKER_TAKES_ORDER)
    target_link_options(${target} PRIVATE "-Wl,-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
