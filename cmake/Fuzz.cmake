# Fuzz targets: each *_fuzz.cpp defines LLVMFuzzerTestOneInput and may
# define QuarnFuzzSeeds() with the inputs a run starts from.
#
# With QUARN_FUZZ=ON (clang only) every target becomes a libFuzzer binary
# <name>_fuzzer and the whole build gets coverage instrumentation and the
# address and undefined-behaviour sanitizers. Otherwise each target is a
# replay binary <name>_fuzz_replay, registered with CTest, that feeds the
# seeds and a bounded number of mutations of them (fixed random seed) to the
# same entry point, so every ordinary build exercises the targets too.
option(QUARN_FUZZ "Build libFuzzer targets (clang only)" OFF)

if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quarn_fuzz(NAME name SOURCES ... DEPS ... [RUNS n]): one fuzz target.
function(quarn_fuzz)
  cmake_parse_arguments(Q "" "NAME;RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT Q_RUNS)
    set(Q_RUNS 20000)
  endif()
  if(QUARN_FUZZ)
    add_executable(${Q_NAME}_fuzzer ${Q_SOURCES} ${PROJECT_SOURCE_DIR}/internal/testing/fuzz_seeds.cpp)
    target_compile_definitions(${Q_NAME}_fuzzer PRIVATE QUARN_LIBFUZZER=1)
    target_link_options(${Q_NAME}_fuzzer PRIVATE -fsanitize=fuzzer)
    set(_t ${Q_NAME}_fuzzer)
  else()
    add_executable(${Q_NAME}_fuzz_replay ${Q_SOURCES} ${PROJECT_SOURCE_DIR}/internal/testing/fuzz_replay.cpp
      ${PROJECT_SOURCE_DIR}/internal/testing/fuzz_seeds.cpp)
    add_test(NAME ${Q_NAME}_fuzz_replay COMMAND ${Q_NAME}_fuzz_replay --runs=${Q_RUNS})
    set(_t ${Q_NAME}_fuzz_replay)
  endif()
  target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${_t} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${_t} PRIVATE ${Q_DEPS})
endfunction()
