# bm_warnings: the warning set every project target uses.
add_library(bm_warnings INTERFACE)
target_compile_options(bm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers
  # g++ 12 reports asio's coroutine frames as freed by a mismatched operator delete when
  # optimising; asio allocates and frees them through its own matched pair.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  $<$<BOOL:${BM_WERROR}>:-Werror>)
