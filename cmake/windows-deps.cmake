# The Windows build's libraries: static, built by scripts/windows-deps.sh into a cached prefix (run here
# when it is missing). Defines the same targets the Linux build gets from pkg-config and Debian's packages.
set(ZORVAN_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows libraries (empty: scripts/windows-deps.sh builds or finds it)")

# The script is cheap when its prefix exists, so it runs at every configure and a changed pin or script
# moves the build to a new prefix.
if(NOT ZORVAN_WINDOWS_DEPS)
  message(STATUS "Windows libraries: scripts/windows-deps.sh (a cold cache builds them: minutes)")
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh
    OUTPUT_VARIABLE _deps_prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _deps_result)
  if(NOT _deps_result EQUAL 0 OR NOT EXISTS "${_deps_prefix}/.complete")
    message(FATAL_ERROR "scripts/windows-deps.sh failed (${_deps_result}); see its messages above")
  endif()
  set(_deps "${_deps_prefix}")
else()
  set(_deps "${ZORVAN_WINDOWS_DEPS}")
endif()
if(NOT EXISTS "${_deps}/.complete")
  message(FATAL_ERROR "${_deps} is not a complete Windows library prefix")
endif()
message(STATUS "Windows libraries: ${_deps}")
# A new prefix (a changed pin or script) must not meet what the finders cached from the old one.
if(DEFINED CACHE{_ZORVAN_WINDOWS_DEPS_SEEN} AND NOT _ZORVAN_WINDOWS_DEPS_SEEN STREQUAL _deps)
  foreach(var OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY
              nlohmann_json_DIR GTest_DIR)
    unset(${var} CACHE)
  endforeach()
endif()
set(_ZORVAN_WINDOWS_DEPS_SEEN "${_deps}" CACHE INTERNAL "")
set(ZORVAN_WINDOWS_DEPS_PREFIX "${_deps}")

# Searched like the MinGW sysroot; nothing comes from the build machine's own /usr.
list(APPEND CMAKE_FIND_ROOT_PATH "${_deps}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${_deps}")
set(ZLIB_USE_STATIC_LIBS ON)

# NAME: the target; LIBRARIES: archives in link order (each may use those after it); LINK: what the last
# one uses. Imported archives, so CMake keeps each archive's users before it on the link line.
function(zorvan_static_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;INCLUDES;DEFINITIONS;LINK")
  set(_includes "")
  foreach(dir IN LISTS arg_INCLUDES)
    list(APPEND _includes "${_deps}/${dir}")
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_includes}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}")
  set(_next "${arg_LINK}")
  list(REVERSE arg_LIBRARIES)
  foreach(lib IN LISTS arg_LIBRARIES)
    if(NOT EXISTS "${_deps}/lib/${lib}")
      message(FATAL_ERROR "${_deps}/lib/${lib} is missing: remove the prefix and configure again")
    endif()
    string(MAKE_C_IDENTIFIER "zorvan_windows_${lib}" _archive)
    add_library(${_archive} STATIC IMPORTED GLOBAL)
    set_target_properties(${_archive} PROPERTIES
      IMPORTED_LOCATION "${_deps}/lib/${lib}"
      INTERFACE_LINK_LIBRARIES "${_next}")
    set(_next ${_archive})
  endforeach()
  set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES "${_next}")
endfunction()

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenGL REQUIRED)

# Static archives need their consumers to say so, or the headers ask for DLL imports.
zorvan_static_library(PkgConfig::CURL LIBRARIES libcurl.a INCLUDES include DEFINITIONS CURL_STATICLIB
  LINK OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 winmm crypt32 bcrypt advapi32)
zorvan_static_library(PkgConfig::SODIUM LIBRARIES libsodium.a INCLUDES include DEFINITIONS SODIUM_STATIC
  LINK advapi32)
zorvan_static_library(PkgConfig::LIBZIP LIBRARIES libzip.a INCLUDES include DEFINITIONS ZIP_STATIC
  LINK ZLIB::ZLIB bcrypt advapi32)
zorvan_static_library(PkgConfig::ZSTD LIBRARIES libzstd.a INCLUDES include)
# The layout of Debian's libimgui-dev: <imgui.h> and <backends/...> from include/imgui.
zorvan_static_library(PkgConfig::GUI LIBRARIES libimgui.a libglfw3.a INCLUDES include/imgui include
  LINK OpenGL::GL gdi32 user32 shell32 imm32)
zorvan_static_library(PkgConfig::TOOLS_HTTPLIB INCLUDES include
  DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT LINK OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32)

# A test build's extra roots file lives on the Linux build machine; under Wine the program reaches it
# through drive Z:, which maps the Unix root.
set(ZORVAN_TARGET_CA_BUNDLE "${ZORVAN_CA_BUNDLE}")
if(CMAKE_HOST_UNIX AND ZORVAN_CA_BUNDLE MATCHES "^/")
  set(ZORVAN_TARGET_CA_BUNDLE "Z:${ZORVAN_CA_BUNDLE}")
endif()
