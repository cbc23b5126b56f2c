# Cross-builds 32-bit Windows console programs with MinGW-w64
# (Debian: g++-mingw-w64-i686).
set(MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
