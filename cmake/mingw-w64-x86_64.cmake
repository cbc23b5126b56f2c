# Cross-builds 64-bit Windows console programs with MinGW-w64
# (Debian: g++-mingw-w64-x86-64).
set(MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
