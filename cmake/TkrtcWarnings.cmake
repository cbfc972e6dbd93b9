# Warnings are shown in every build. The project's own builds (every preset, and so CI) also
# treat them as errors; a plain configure by someone embedding the library does not, so a
# warning that another compiler or version adds cannot stop their build.
option(TKRTC_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (on in every preset)" OFF)
add_compile_options(
  -Wall -Wextra
  -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
)
if(TKRTC_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
