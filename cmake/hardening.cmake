# Debian's usual hardening (what `dpkg-buildflags` gives with hardening=+all on Debian 12;
# g++ builds position-independent executables by default) for the shipped programs and
# the libraries they are made of: the directories added between bm_hardening_begin() and
# bm_hardening_end(). Tests, tools and benchmarks are not shipped and keep the plain flags.
# Fortified functions need the optimiser, so a Debug build leaves them out.
macro(bm_hardening_begin)
  get_directory_property(bm_plain_compile_options COMPILE_OPTIONS)
  get_directory_property(bm_plain_link_options LINK_OPTIONS)
  if(NOT APPLE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(
      -Wdate-time -fstack-protector-strong -Wformat -Werror=format-security
      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
    add_link_options(LINKER:-z,relro LINKER:-z,now)
  endif()
endmacro()

macro(bm_hardening_end)
  set_directory_properties(PROPERTIES
    COMPILE_OPTIONS "${bm_plain_compile_options}" LINK_OPTIONS "${bm_plain_link_options}")
endmacro()
