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

# quarn_glob_package(NAME name DEPS ... TEST_DEPS ...): a package whose
# sources are every *.cpp of its directory; *_test.cpp files form one test
# binary <name>_test. Several engineers add files to such a directory
# without editing its CMakeLists.txt.
function(quarn_glob_package)
  cmake_parse_arguments(Q "" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  foreach(x IN LISTS Q_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
    list(REMOVE_ITEM _tests ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  quarn_library(NAME quarn_${Q_NAME} SOURCES ${_srcs} DEPS ${Q_DEPS})
  if(_tests)
    quarn_test(NAME ${Q_NAME}_test SOURCES ${_tests} DEPS quarn_${Q_NAME} ${Q_TEST_DEPS})
  endif()
endfunction()
