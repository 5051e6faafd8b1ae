# Locates every outside library. OpenSSL must be 3.5 or newer (ML-DSA); when
# the system's is older, scripts/setup.sh unpacks a newer static build into a
# private prefix, which is linked statically here.

set(QUARN_OPENSSL_PREFIX "/opt/quarn-deps/openssl" CACHE PATH "Private OpenSSL prefix")
set(QUARN_OPENSSL_COMPAT OFF)

find_package(OpenSSL QUIET)
if(OpenSSL_FOUND AND OPENSSL_VERSION VERSION_GREATER_EQUAL "3.5")
  message(STATUS "OpenSSL ${OPENSSL_VERSION} (system)")
else()
  set(_ossl_inc "${QUARN_OPENSSL_PREFIX}/usr/include")
  set(_ossl_lib "${QUARN_OPENSSL_PREFIX}/usr/lib/x86_64-linux-gnu")
  if(NOT EXISTS "${_ossl_lib}/libcrypto.a")
    message(FATAL_ERROR "OpenSSL 3.5 or newer is needed: run scripts/setup.sh")
  endif()
  find_package(ZLIB REQUIRED)
  find_library(ZSTD_LIBRARY zstd REQUIRED)
  foreach(t Crypto SSL)
    if(TARGET OpenSSL::${t})
      set_target_properties(OpenSSL::${t} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
  endforeach()
  add_library(quarn_openssl_crypto STATIC IMPORTED GLOBAL)
  set_target_properties(quarn_openssl_crypto PROPERTIES
    IMPORTED_LOCATION "${_ossl_lib}/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_ossl_inc};${_ossl_inc}/x86_64-linux-gnu")
  add_library(quarn_openssl_ssl STATIC IMPORTED GLOBAL)
  set_target_properties(quarn_openssl_ssl PROPERTIES
    IMPORTED_LOCATION "${_ossl_lib}/libssl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_ossl_inc};${_ossl_inc}/x86_64-linux-gnu"
    INTERFACE_LINK_LIBRARIES quarn_openssl_crypto)
  # The Debian 13 archives are built against glibc 2.38.
  add_library(quarn_glibc_compat STATIC ${PROJECT_SOURCE_DIR}/cmake/glibc_compat.c)
  target_link_libraries(quarn_openssl_crypto INTERFACE quarn_glibc_compat ZLIB::ZLIB ${ZSTD_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  set(QUARN_OPENSSL_COMPAT ON)
  message(STATUS "OpenSSL from ${QUARN_OPENSSL_PREFIX} (static)")
endif()

find_package(Threads REQUIRED)
if(QUARN_OPENSSL_COMPAT)
  set(QUARN_CRYPTO quarn_openssl_crypto)
  set(QUARN_SSL quarn_openssl_ssl)
else()
  set(QUARN_CRYPTO OpenSSL::Crypto)
  set(QUARN_SSL OpenSSL::SSL)
endif()

find_package(Boost 1.81 REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# libyaml reads the configuration file (yaml-cpp 0.7's scanner allocates
# without bound on a few short texts).
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# GCC's own libbacktrace symbolises call stacks (file, line, function).
execute_process(COMMAND g++ -print-file-name=libbacktrace.a OUTPUT_VARIABLE _bt_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE _bt_inc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${_bt_lib}" OR NOT EXISTS "${_bt_inc}/backtrace.h")
  message(FATAL_ERROR "GCC's libbacktrace is missing")
endif()
add_library(quarn_libbacktrace STATIC IMPORTED GLOBAL)
set_target_properties(quarn_libbacktrace PROPERTIES IMPORTED_LOCATION "${_bt_lib}")
# Only the one header: the rest of GCC's include directory must not shadow clang's.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/third_party/backtrace)
file(COPY "${_bt_inc}/backtrace.h" DESTINATION ${PROJECT_BINARY_DIR}/third_party/backtrace)
target_include_directories(quarn_libbacktrace INTERFACE ${PROJECT_BINARY_DIR}/third_party/backtrace)

# quarn_protobuf(TARGET name PROTOS a.proto ... DEPS ...): compiles .proto files
# relative to the source root, so every file has a unique import path.
function(quarn_protobuf)
  cmake_parse_arguments(Q "" "TARGET" "PROTOS;DEPS" ${ARGN})
  set(_srcs)
  foreach(p IN LISTS Q_PROTOS)
    get_filename_component(_abs ${p} ABSOLUTE)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _base ${_rel})
    set(_cc ${PROJECT_BINARY_DIR}/${_base}.pb.cc)
    set(_h ${PROJECT_BINARY_DIR}/${_base}.pb.h)
    add_custom_command(
      OUTPUT ${_cc} ${_h}
      COMMAND protobuf::protoc --cpp_out=${PROJECT_BINARY_DIR} -I${PROJECT_SOURCE_DIR} ${_rel}
      DEPENDS ${_abs} protobuf::protoc
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "protoc ${_rel}")
    list(APPEND _srcs ${_cc})
  endforeach()
  add_library(${Q_TARGET} STATIC ${_srcs})
  target_include_directories(${Q_TARGET} PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(${Q_TARGET} PUBLIC protobuf::libprotobuf ${Q_DEPS})
endfunction()
