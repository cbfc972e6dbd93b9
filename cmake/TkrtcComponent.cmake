# tkrtc_add_subdirectories([<folder> ...])
# Adds the folders named, in that order; without names, every child folder of the current one
# that holds a CMakeLists.txt, in name order (tests/, bench/, fuzz/ and tools/ take one folder
# per area this way).
function(tkrtc_add_subdirectories)
  set(folders ${ARGN})
  if(NOT folders)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
      if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
        list(APPEND folders ${child})
      endif()
    endforeach()
  endif()
  foreach(folder ${folders})
    add_subdirectory(${folder})
  endforeach()
endfunction()

# tkrtc_component(<name> SOURCES ... [LIBS ...])
# Declares one folder of the library as an OBJECT library. Its objects go into both the
# shared libTavikWebRTC and the static tkrtc_static that the tests link against (the tests
# reach internal classes that the shared library hides).
function(tkrtc_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tkrtc_headers ${ARG_LIBS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY TKRTC_OBJECT_LIBS ${name})
endfunction()

# Every test's environment: ThreadSanitizer's suppressions (other builds ignore the variable).
set(TKRTC_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan-suppressions.txt")

# tkrtc_add_test(<name> COMMAND <command> [<arg> ...] [LABELS ...] [TIMEOUT <s>] [SERIAL])
# Registers one test with CTest; every test is registered this way. A test program that skipped
# cases and failed none exits with the status TKRTC_TEST_SKIP_STATUS names (77, automake's
# convention; tests/support/test_run.h), which CTest reports as not run ("Skipped") and names in
# its summary. A GoogleTest program writes its cases, and each skipped case's kind and reason,
# to Testing/cases/<name>.xml in the build tree, where scripts/skipped-cases.py reads them.
function(tkrtc_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "${TKRTC_TEST_ENVIRONMENT};TKRTC_TEST_SKIP_STATUS=77;GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/Testing/cases/${name}.xml")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # SERIAL: the test measures recovery against real-time windows (a resend within the hold
  # limit, consent within its timeout); it runs alone so that the other suites do not starve it.
  if(ARG_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# tkrtc_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT <s>] [SERIAL])
# One GoogleTest executable registered with CTest (tkrtc_add_test). Tests run from the build
# tree and read their data from tests/data through TKRTC_TEST_DATA. The program's main is
# tests/support/test_main.cpp unless it has its own, which ends with tkrtc_test::run_all_tests().
function(tkrtc_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tkrtc_test_run GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE TKRTC_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  set(options)
  if(ARG_SERIAL)
    set(options SERIAL)
  endif()
  tkrtc_add_test(${name} COMMAND ${name} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ${options})
endfunction()

# tkrtc_bench(<name> SOURCES ... [LIBS ...])
function(tkrtc_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# tkrtc_fuzz(<name> SOURCES ... [LIBS ...] [CORPUS <folder>] [DICT <file>]): a libFuzzer
# target, also run briefly by CI. CORPUS names a folder of checked-in seed inputs and DICT a
# libFuzzer dictionary, both relative to the current folder; the smoke run starts from them.
function(tkrtc_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "")
  set(dict "")
  if(ARG_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "${name}: corpus folder ${corpus} does not exist")
    endif()
  endif()
  if(ARG_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
    if(NOT EXISTS ${dict})
      message(FATAL_ERROR "${name}: dictionary ${dict} does not exist")
    endif()
  endif()
  # One line per target for scripts/fuzz-smoke.sh: name, corpus folder, dictionary, split by "|".
  set_property(GLOBAL APPEND PROPERTY TKRTC_FUZZ_TARGETS "${name}|${corpus}|${dict}")
endfunction()
