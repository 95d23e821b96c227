# The fuzz targets in the test suite: one test builds them (a small clang
# build of only the parser sources, see tests/fuzz/CMakeLists.txt), then one
# test per target runs it for a short, fixed number of inputs with a fixed
# seed. Without clang and its fuzzing runtime the suite leaves them out.
find_program(FUZZ_CLANG clang++)
file(GLOB FUZZ_RUNTIME /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
if(NOT FUZZ_CLANG OR NOT FUZZ_RUNTIME)
  message(STATUS "clang's libFuzzer runtime not found: no fuzz tests")
  return()
endif()

set(FUZZ_SCRIPT ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz.sh)
set(FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
# A build of its own on two jobs beside the rest of the suite: on a loaded
# machine it takes far longer than alone, so it gets a long bound.
add_test(NAME fuzz.build COMMAND ${FUZZ_SCRIPT} build ${FUZZ_DIR})
set_tests_properties(fuzz.build PROPERTIES FIXTURES_SETUP fuzz_targets TIMEOUT 2400)
# Inputs per target: a few seconds each; the cleaner writes files per input.
set(FUZZ_RUNS csv=4000 clean=400 pyliteral=4000 pyjson=4000 jinja=2000 pyformat=4000 vlmstate=1000 options=4000
    xmlrpc=4000 http=4000 keyfile=4000 cloudreply=4000 network=4000
    report=1000)
foreach(entry ${FUZZ_RUNS})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 target)
  list(GET pair 1 runs)
  add_test(NAME fuzz.${target} COMMAND ${FUZZ_SCRIPT} run ${FUZZ_DIR} ${target} ${runs})
  set_tests_properties(fuzz.${target} PROPERTIES FIXTURES_REQUIRED fuzz_targets TIMEOUT 300)
endforeach()
