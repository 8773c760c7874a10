# Third-party libraries, each as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# BoringSSL from Debian's android packaging. It exports the same symbols as OpenSSL, so it is
# linked with an rpath to its private folder and OpenSSL must never be loaded beside it.
set(QV_BORINGSSL_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
set(QV_BORINGSSL_INCLUDE /usr/include/android)
if(NOT EXISTS ${QV_BORINGSSL_LIBDIR}/libcrypto.so)
  message(FATAL_ERROR "BoringSSL not found in ${QV_BORINGSSL_LIBDIR}: run scripts/setup")
endif()
add_library(boringssl_crypto SHARED IMPORTED GLOBAL)
set_target_properties(boringssl_crypto PROPERTIES
  IMPORTED_LOCATION ${QV_BORINGSSL_LIBDIR}/libcrypto.so
  INTERFACE_INCLUDE_DIRECTORIES ${QV_BORINGSSL_INCLUDE}
  INTERFACE_LINK_OPTIONS "-Wl,-rpath,${QV_BORINGSSL_LIBDIR}")
add_library(boringssl_ssl SHARED IMPORTED GLOBAL)
set_target_properties(boringssl_ssl PROPERTIES
  IMPORTED_LOCATION ${QV_BORINGSSL_LIBDIR}/libssl.so
  INTERFACE_INCLUDE_DIRECTORIES ${QV_BORINGSSL_INCLUDE}
  INTERFACE_LINK_LIBRARIES boringssl_crypto)

if(QV_TESTS AND NOT QV_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
find_package(benchmark QUIET)

# What a sanitized program needs preloaded before an LD_PRELOAD library of its own (umockdev's):
# GCC links AddressSanitizer's runtime as a shared library that must come first in the process;
# clang links it into each executable, which leaves nothing to preload (and GCC's runtime, which
# clang's -print-file-name would still find, must not be loaded beside it).
set(QV_ASAN_PRELOAD "")
if(QV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE QV_ASAN_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
