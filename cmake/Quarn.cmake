# Project-wide compile flags and helpers for package libraries and tests.

set(QUARN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QUARN_WARNINGS -Wno-gnu-zero-variadic-macro-arguments -Wshadow-uncaptured-local)
  # Only the thread-safety findings stop the build: other clang-only warnings
  # in a package being written stay warnings.
  if(QUARN_THREAD_SAFETY)
    list(APPEND QUARN_WARNINGS -Wthread-safety -Werror=thread-safety)
  endif()
else()
  list(APPEND QUARN_WARNINGS -Wshadow=local)
  if(QUARN_THREAD_SAFETY)
    message(WARNING "QUARN_THREAD_SAFETY needs clang (CC=clang CXX=clang++); ignored")
  endif()
endif()

# Every package library, so that one target builds all of them (the clang
# thread-safety build of scripts/test.sh) without knowing their names.
add_custom_target(quarn_libraries)

# Frame pointers let the CPU profiler walk stacks inside a signal handler,
# where the unwinder of the debug information is not safe.
add_compile_options(-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer)

if(QUARN_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Sources named in a CMakeLists.txt that do not exist (yet) are left out
# with a warning, so one package being written does not stop the others.
function(_quarn_existing out)
  set(_have)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(_p ${src})
    else()
      set(_p ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${_p} OR src MATCHES "^\\$<" OR src MATCHES "${PROJECT_BINARY_DIR}")
      list(APPEND _have ${src})
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${src} left out")
    endif()
  endforeach()
  set(${out} ${_have} PARENT_SCOPE)
endfunction()

# quarn_library(NAME name SOURCES ... DEPS ...): one package's library.
function(quarn_library)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  _quarn_existing(Q_SOURCES ${Q_SOURCES})
  if(NOT Q_SOURCES)
    add_library(${Q_NAME} INTERFACE)
    target_include_directories(${Q_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${Q_NAME} INTERFACE ${Q_DEPS})
    return()
  endif()
  add_library(${Q_NAME} STATIC ${Q_SOURCES})
  target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${Q_NAME} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS})
  add_dependencies(quarn_libraries ${Q_NAME})
endfunction()

# quarn_test(NAME name SOURCES ... DEPS ...): one GoogleTest binary, registered with CTest.
function(quarn_test)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  _quarn_existing(Q_SOURCES ${Q_SOURCES})
  if(NOT Q_SOURCES)
    return()
  endif()
  add_executable(${Q_NAME} ${Q_SOURCES})
  target_include_directories(${Q_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${Q_NAME} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${Q_NAME} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_env)
  if(QUARN_TSAN)
    set(_env ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${Q_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${_env})
endfunction()

# quarn_glob_package(NAME name DEPS ... TEST_DEPS ...): a package whose
# sources are every *.cpp of its directory; *_test.cpp files form one test
# binary <name>_test. Several engineers add files to such a directory
# without editing its CMakeLists.txt.
function(quarn_glob_package)
  cmake_parse_arguments(Q "" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Fuzz targets (*_fuzz.cpp) are built on their own with quarn_fuzz.
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_fuzz)
    list(REMOVE_ITEM _srcs ${_fuzz})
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
