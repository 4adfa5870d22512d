# bm_warnings: the warning set every project target uses.
add_library(bm_warnings INTERFACE)
target_compile_options(bm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers
  $<$<BOOL:${BM_WERROR}>:-Werror>)
