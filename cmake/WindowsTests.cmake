# The Windows programs as part of the native build and its tests: the
# build configures and builds the sources with a MinGW-w64 toolchain in a
# tree of its own for each, in parallel with the rest of the build, and a
# test runs that tree's tests (under wine for the 64-bit program), and the
# 64-bit program once more from the POSIX side.  Where the tools are
# missing, the tests are reported as skipped, or, with
# WORDGEN_WINDOWS_TESTS=ON, the configuration fails.

set(WORDGEN_WINDOWS_TESTS AUTO CACHE STRING
    "Build and test the Windows programs: AUTO, ON or OFF")
set_property(CACHE WORDGEN_WINDOWS_TESTS PROPERTY STRINGS AUTO ON OFF)
# The 32-bit program's tests need wine's 32-bit runtime, which runs here
# only inside an emulated machine (tests/windows32_vm.sh): minutes, and
# some 700 MB of Debian packages the first time, kept in WORDGEN_VM_CACHE.
option(WORDGEN_WINDOWS32_VM
  "Run the 32-bit Windows program's tests in an emulated machine" OFF)
set(WORDGEN_VM_CACHE ${CMAKE_BINARY_DIR}/vm-cache CACHE PATH
    "Where the emulated machine is kept")
if(WORDGEN_WINDOWS_TESTS STREQUAL "OFF")
  return()
endif()
include(ExternalProject)

foreach(arch i686 x86_64)
  string(REPLACE "_" "-" package_arch ${arch})
  find_program(MINGW_CXX_${arch}
    NAMES ${arch}-w64-mingw32-g++-posix ${arch}-w64-mingw32-g++)
  set(missing "")
  if(NOT MINGW_CXX_${arch})
    list(APPEND missing "${arch}-w64-mingw32-g++ (Debian: g++-mingw-w64-${package_arch})")
  endif()
  if(arch STREQUAL "x86_64")
    find_program(WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
    if(NOT WINE64)
      list(APPEND missing "wine64 or wine (Debian: wine64)")
    endif()
  endif()

  set(test windows_${arch})
  if(missing)
    list(JOIN missing ", " missing)
    if(WORDGEN_WINDOWS_TESTS STREQUAL "ON")
      message(FATAL_ERROR "${test}: not found: ${missing}")
    endif()
    message(STATUS "${test} will be skipped: not found: ${missing}")
    add_test(NAME ${test}
             COMMAND ${CMAKE_COMMAND} -E echo "${test} skipped: not found: ${missing}")
    set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
    continue()
  endif()

  # Built on every build, so that a change to the sources reaches it; its
  # own build finds what changed.
  ExternalProject_Add(${test}_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${test}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-${arch}.cmake
      -DWORDGEN_WERROR=${WORDGEN_WERROR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  set(test_command ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_BINARY_DIR}/${test}
    --output-on-failure)
  if(arch STREQUAL "i686" AND WORDGEN_WINDOWS32_VM)
    set(test_command bash ${PROJECT_SOURCE_DIR}/tests/windows32_vm.sh
      ${WORDGEN_VM_CACHE} ${CMAKE_BINARY_DIR}/${test} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CTEST_COMMAND})
  endif()
  add_test(NAME ${test} COMMAND ${test_command})
  set_tests_properties(${test} PROPERTIES TIMEOUT 1800)

  # And the machine that runs the 32-bit tests fails them, never passes
  # them or hangs, where it does not come up or its guest dies.
  if(arch STREQUAL "i686" AND WORDGEN_WINDOWS32_VM)
    add_test(NAME ${test}_vm_failures
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows32_vm_failure_test.sh
        ${WORDGEN_VM_CACHE} ${CMAKE_BINARY_DIR}/${test} ${PROJECT_SOURCE_DIR}
        ${CMAKE_CTEST_COMMAND})
    set_tests_properties(${test} PROPERTIES FIXTURES_SETUP ${test}_machine)
    set_tests_properties(${test}_vm_failures PROPERTIES
      FIXTURES_REQUIRED ${test}_machine TIMEOUT 600)
  endif()

  # What the 64-bit program must do with what only the POSIX side can make.
  if(arch STREQUAL "x86_64")
    set(tree ${CMAKE_BINARY_DIR}/${test})
    add_test(NAME ${test}_posix_side
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/wine_posix_side_test.sh
        ${tree}/wordgen.exe ${WINE64} ${tree}/wine-prefix
        ${PROJECT_SOURCE_DIR}/tests/data)
    set_tests_properties(${test} PROPERTIES FIXTURES_SETUP ${test}_built)
    set_tests_properties(${test}_posix_side PROPERTIES
      FIXTURES_REQUIRED ${test}_built TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endforeach()
