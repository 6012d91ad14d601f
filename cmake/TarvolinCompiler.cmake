# Compiler set-up shared by every target: ccache, warnings, sanitizers.

find_program(TARVOLIN_CCACHE ccache)
if(TARVOLIN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${TARVOLIN_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${TARVOLIN_CCACHE}")
endif()

add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wcast-qual -Wformat=2)
if(TARVOLIN_WERROR)
  add_compile_options(-Werror)
endif()

# Shipped binaries never assume the build machine's processor; code that wants
# wider vector units chooses them at run time.
add_compile_options(-fno-omit-frame-pointer)

if(TARVOLIN_SANITIZE OR TARVOLIN_FUZZ_ONLY)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARVOLIN_FUZZ_ONLY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang's libFuzzer")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Tests that need a tool (Xvfb, dbus-daemon) skip without it locally; in CI a
# missing tool is a failure. The test helpers read CI at run time.
