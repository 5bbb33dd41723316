# Checks that built files are what the controllers load: 32-bit,
# little-endian MIPS ELF objects of the o32 ABI (the ABI of
# mipsel-linux-gnu). Run natively by ctest on the mipsel build, so that it
# judges the files themselves and not the machine the check runs on.
#
#   cmake -DFILES=<file>[;<file>...] -DTYPE=<DYN|EXEC_OR_DYN> -P mipsel_elf_check.cmake
#
# Prints one line per file and fails on the first mismatch.

cmake_minimum_required(VERSION 3.18)

if(NOT FILES)
  message(FATAL_ERROR "FILES is empty")
endif()
if(NOT TYPE)
  set(TYPE DYN)
endif()

# ELF header fields (32-bit class), as byte offsets and lengths.
set(kMagic "7f454c46")
set(kClass32 1)            # e_ident[EI_CLASS]: ELFCLASS32
set(kDataLsb 1)            # e_ident[EI_DATA]: ELFDATA2LSB
set(kTypeExec 2)           # e_type: ET_EXEC
set(kTypeDyn 3)            # e_type: ET_DYN (shared objects, PIE programs)
set(kMachineMips 8)        # e_machine: EM_MIPS
set(kAbiMask 0xf000)       # e_flags & EF_MIPS_ABI
set(kAbiO32 0x1000)        # EF_MIPS_ABI_O32
set(kAbi2 0x20)            # EF_MIPS_ABI2: set for n32, which is 32-bit ELF too

# The little-endian value of `count` bytes at `offset` of a hex dump.
function(le_value hex offset count out)
  set(value "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    set(value "${byte}${value}")
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file}: missing")
  endif()
  file(READ "${file}" hex LIMIT 52 HEX)
  string(LENGTH "${hex}" length)
  if(length LESS 104)
    message(FATAL_ERROR "${file}: too short for an ELF header")
  endif()
  string(SUBSTRING "${hex}" 0 8 magic)
  if(NOT magic STREQUAL kMagic)
    message(FATAL_ERROR "${file}: not an ELF file")
  endif()

  le_value("${hex}" 4 1 elf_class)
  le_value("${hex}" 5 1 encoding)
  le_value("${hex}" 16 2 type)
  le_value("${hex}" 18 2 machine)
  le_value("${hex}" 36 4 flags)
  math(EXPR abi "${flags} & ${kAbiMask}")
  math(EXPR abi2 "${flags} & ${kAbi2}")

  if(NOT elf_class EQUAL kClass32)
    message(FATAL_ERROR "${file}: is ELF class ${elf_class}, not 32-bit")
  endif()
  if(NOT encoding EQUAL kDataLsb)
    message(FATAL_ERROR "${file}: data encoding ${encoding}, not little-endian")
  endif()
  if(NOT machine EQUAL kMachineMips)
    message(FATAL_ERROR "${file}: machine ${machine}, not MIPS")
  endif()
  if(NOT abi EQUAL kAbiO32 OR NOT abi2 EQUAL 0)
    message(FATAL_ERROR "${file}: MIPS ABI flags ${flags}, not o32")
  endif()
  if(TYPE STREQUAL "DYN")
    set(types ${kTypeDyn})
  else()
    set(types ${kTypeExec} ${kTypeDyn})
  endif()
  if(NOT type IN_LIST types)
    message(FATAL_ERROR "${file}: ELF type ${type}, expected ${TYPE}")
  endif()
  message(STATUS "${file}: ELF 32-bit LSB, MIPS o32, type ${type}")
endforeach()
