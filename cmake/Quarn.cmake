# Project-wide compile flags and helpers for package libraries and tests.

set(QUARN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QUARN_WARNINGS -Wno-gnu-zero-variadic-macro-arguments)
  if(QUARN_THREAD_SAFETY)
    list(APPEND QUARN_WARNINGS -Wthread-safety -Werror=thread-safety)
  endif()
endif()

if(QUARN_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quarn_library(NAME name SOURCES ... DEPS ...): one package's library.
function(quarn_library)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${Q_NAME} STATIC ${Q_SOURCES})
  target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${Q_NAME} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS})
endfunction()

# quarn_test(NAME name SOURCES ... DEPS ...): one GoogleTest binary, registered with CTest.
function(quarn_test)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${Q_NAME} ${Q_SOURCES})
  target_include_directories(${Q_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${Q_NAME} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${Q_NAME} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${Q_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
