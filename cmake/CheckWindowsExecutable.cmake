# Checks that FILE is a standalone Windows console program: PE32 for i386
# when BITS is 32, PE32+ for x86-64 when BITS is 64, and, when OBJDUMP is
# given, importing no DLL of the GCC toolchain, and the runtime's 64-bit
# clock _time64 rather than its time, which is 32-bit in a 32-bit program
# and fails after 2038.
#   cmake -DFILE=wordgen.exe -DBITS=32 [-DOBJDUMP=objdump] -P CheckWindowsExecutable.cmake

# The little-endian number of `size` bytes at `offset` in FILE.
function(read_number offset size out)
  file(READ "${FILE}" hex OFFSET ${offset} LIMIT ${size} HEX)
  set(number "")
  foreach(i RANGE 0 ${size})
    if(i LESS size)
      math(EXPR at "${i} * 2")
      string(SUBSTRING "${hex}" ${at} 2 byte)
      string(PREPEND number ${byte})
    endif()
  endforeach()
  math(EXPR number "0x${number}")
  set(${out} ${number} PARENT_SCOPE)
endfunction()

if(BITS EQUAL 32)
  set(format "PE32 i386")
  set(want_magic 267)      # 0x10b
  set(want_machine 332)    # 0x14c
else()
  set(format "PE32+ x86-64")
  set(want_magic 523)      # 0x20b
  set(want_machine 34404)  # 0x8664
endif()

read_number(60 4 header)  # e_lfanew
read_number(${header} 4 signature)
math(EXPR at "${header} + 4")
read_number(${at} 2 machine)
math(EXPR optional "${header} + 24")
read_number(${optional} 2 magic)
math(EXPR at "${optional} + 68")
read_number(${at} 2 subsystem)

if(NOT signature EQUAL 17744)  # "PE\0\0"
  message(FATAL_ERROR "${FILE}: not a PE executable")
endif()
if(NOT magic EQUAL want_magic OR NOT machine EQUAL want_machine)
  message(FATAL_ERROR "${FILE}: not ${format} (magic ${magic}, machine ${machine})")
endif()
if(NOT subsystem EQUAL 3)
  message(FATAL_ERROR "${FILE}: not a console program (subsystem ${subsystem})")
endif()

if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${FILE}: ${OBJDUMP} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${dump}")
  foreach(dll IN LISTS dlls)
    if(dll MATCHES "DLL Name: lib")
      message(FATAL_ERROR "${FILE}: needs a toolchain DLL: ${dll}")
    endif()
  endforeach()
  # objdump lists each imported function as "<address> <hint> <name>".
  if(NOT dump MATCHES "[0-9] +_time64\n")
    message(FATAL_ERROR "${FILE}: does not import _time64")
  endif()
  if(dump MATCHES "[0-9] +time\n")
    message(FATAL_ERROR "${FILE}: imports the runtime's time, not _time64")
  endif()
  string(REPLACE "DLL Name: " "" dlls "${dlls}")
  message(STATUS "${FILE}: ${format} console program, imports ${dlls}")
else()
  message(STATUS "${FILE}: ${format} console program")
endif()
