# Warnings are errors everywhere in the project's own code.
add_compile_options(
  -Wall -Wextra -Werror
  -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
)
