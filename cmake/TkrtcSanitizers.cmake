# TKRTC_SANITIZE: the sanitizers every target of the tree is built with, as the list that
# -fsanitize= takes (address,undefined; thread; fuzzer-no-link,address,undefined). Empty
# builds without. The presets set it; nothing else spells out sanitizer flags.
set(TKRTC_SANITIZE "" CACHE STRING "Sanitizers for every target, as the list given to -fsanitize=")

if(TKRTC_SANITIZE)
  # -O1 keeps the instrumented tests fast enough; frame pointers keep the reports' stacks whole.
  add_compile_options(-fsanitize=${TKRTC_SANITIZE} -fno-omit-frame-pointer -O1)
  if(TKRTC_SANITIZE MATCHES "undefined")
    # Undefined behaviour stops the program, so a test or a fuzz run fails on it.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  # fuzzer-no-link only instruments: each fuzz target links libFuzzer itself (tkrtc_fuzz).
  string(REPLACE "," ";" tkrtc_link_sanitizers "${TKRTC_SANITIZE}")
  list(REMOVE_ITEM tkrtc_link_sanitizers fuzzer-no-link)
  if(tkrtc_link_sanitizers)
    list(JOIN tkrtc_link_sanitizers "," tkrtc_link_sanitizers)
    add_link_options(-fsanitize=${tkrtc_link_sanitizers})
  endif()
endif()
