# Finds every third-party dependency once, for all targets.
#
# OpenSSL libcrypto 3.5+ is linked statically. scripts/bootstrap.sh builds it
# on machines whose system copy is older and passes its prefix as
# OPENSSL_ROOT_DIR.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.5 REQUIRED COMPONENTS Crypto)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(date REQUIRED COMPONENTS date-tz)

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
