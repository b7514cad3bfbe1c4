# Finds every third-party dependency once, for all targets.
#
# OpenSSL 3.5+ is linked statically: libcrypto, and libssl for Redis's TLS
# (the bootstrap's build installs both). On machines whose system copy
# is older, scripts/bootstrap.sh builds one into its cache
# (${AMBREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ambrel}/openssl-<version>/,
# finished when .built is there). Given no OPENSSL_ROOT_DIR, the build takes
# the system's copy when it is new enough and that cached one otherwise, so a
# plain `pip install .` works once the bootstrap has run.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Sets prefix_var to the finished libcrypto build that scripts/bootstrap.sh
# reuses, the newest version ("" when there is none), and cache_var to the
# bootstrap's cache directory.
function(ambrel_bootstrapped_openssl prefix_var cache_var)
  if(NOT "$ENV{AMBREL_CACHE}" STREQUAL "")
    set(cache "$ENV{AMBREL_CACHE}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache "$ENV{XDG_CACHE_HOME}/ambrel")
  else()
    set(cache "$ENV{HOME}/.cache/ambrel")
  endif()
  file(GLOB markers "${cache}/openssl-*/.built")
  set(prefix "")
  set(newest "")
  foreach(marker IN LISTS markers)
    get_filename_component(build_root "${marker}" DIRECTORY)
    get_filename_component(name "${build_root}" NAME)
    string(REGEX REPLACE "^openssl-" "" version "${name}")
    if(newest STREQUAL "" OR version VERSION_GREATER newest)
      set(newest "${version}")
      set(prefix "${build_root}/install")
    endif()
  endforeach()
  set(${prefix_var} "${prefix}" PARENT_SCOPE)
  set(${cache_var} "${cache}" PARENT_SCOPE)
endfunction()

# A static libcrypto needs the libraries that its pkg-config file lists as
# private: -ldl -pthread for the bootstrap's build, also zlib and zstd for
# Debian 13's. Reads the file beside the libcrypto.a that was found (not
# whichever one pkg-config would find first) and adds them to OpenSSL::Crypto.
function(ambrel_link_libcrypto_private_libraries)
  get_filename_component(libdir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
  set(saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
  set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig")
  pkg_check_modules(ambrel_libcrypto QUIET libcrypto)
  if(saved_libdir STREQUAL "")
    unset(ENV{PKG_CONFIG_LIBDIR})
  else()
    set(ENV{PKG_CONFIG_LIBDIR} "${saved_libdir}")
  endif()
  if(NOT ambrel_libcrypto_FOUND)
    message(STATUS "no libcrypto.pc in ${libdir}/pkgconfig: linking libcrypto with -ldl and -pthread only")
    return()
  endif()
  set(private ${ambrel_libcrypto_STATIC_LIBRARIES})
  list(REMOVE_ITEM private crypto)
  if("-pthread" IN_LIST ambrel_libcrypto_STATIC_LDFLAGS_OTHER)
    list(APPEND private Threads::Threads)
  endif()
  message(STATUS "libcrypto ${ambrel_libcrypto_VERSION} (${OPENSSL_CRYPTO_LIBRARY}) links with: ${private}")
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${private})
endfunction()

if(NOT OPENSSL_ROOT_DIR AND "$ENV{OPENSSL_ROOT_DIR}" STREQUAL "")
  find_package(OpenSSL 3.5 QUIET COMPONENTS Crypto SSL)
  if(NOT OpenSSL_FOUND)
    if(OPENSSL_VERSION)
      set(ambrel_system_openssl "the system's OpenSSL is ${OPENSSL_VERSION}")
    else()
      set(ambrel_system_openssl "the system has no OpenSSL")
    endif()
    ambrel_bootstrapped_openssl(ambrel_openssl_prefix ambrel_bootstrap_cache)
    if(NOT ambrel_openssl_prefix)
      message(FATAL_ERROR
        "OpenSSL libcrypto 3.5 or newer is needed and ${ambrel_system_openssl}: run scripts/bootstrap.sh "
        "(as root), which builds one into ${ambrel_bootstrap_cache}, or pass "
        "-DOPENSSL_ROOT_DIR=<prefix of an OpenSSL 3.5+ installation>.")
    endif()
    message(STATUS "${ambrel_system_openssl}; using ${ambrel_openssl_prefix}, built by scripts/bootstrap.sh")
    # The search above cached the system's paths: search again, under the root.
    unset(OPENSSL_INCLUDE_DIR CACHE)
    unset(OPENSSL_CRYPTO_LIBRARY CACHE)
    unset(OPENSSL_SSL_LIBRARY CACHE)
    set(OPENSSL_ROOT_DIR "${ambrel_openssl_prefix}")
  endif()
endif()
find_package(OpenSSL 3.5 REQUIRED COMPONENTS Crypto SSL)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
ambrel_link_libcrypto_private_libraries()
find_package(nlohmann_json 3.11 REQUIRED)
find_package(date REQUIRED COMPONENTS date-tz)
# hiredis: 0.14 on Debian 12, 1.2 on Debian 13; only its reply reader,
# which both have, is used (the socket and TLS I/O are ours).
pkg_check_modules(hiredis REQUIRED IMPORTED_TARGET hiredis)

# toml++ is used header-only so the built library carries no runtime
# dependency on its shared object.
find_path(TOMLPLUSPLUS_INCLUDE_DIR NAMES toml++/toml.hpp toml++/toml.h REQUIRED)
add_library(ambrel_tomlplusplus INTERFACE)
target_include_directories(ambrel_tomlplusplus SYSTEM INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
target_compile_definitions(ambrel_tomlplusplus INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)

if(AMBREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(AMBREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
