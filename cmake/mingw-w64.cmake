# Cross build for 64-bit Windows with mingw-w64 (POSIX thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its runtime (libgcc, libstdc++, winpthread): the program ships as one file,
# and the test programs run under Wine without a folder of DLLs next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Boost and nlohmann-json are header-only: take the host's copies through a folder that holds
# nothing else, so no other host header leaks into the Windows build.
set(HV_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${HV_HOST_HEADERS}")
foreach(dir boost nlohmann)
  if(NOT EXISTS "${HV_HOST_HEADERS}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${HV_HOST_HEADERS}/${dir}" SYMBOLIC)
  endif()
endforeach()
set(Boost_INCLUDE_DIR "${HV_HOST_HEADERS}" CACHE PATH "" FORCE)
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "" FORCE)
set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "" FORCE)
