# What the cross toolchain files of this directory share: Debian's cross
# compiler for TALLY_TARGET_TRIPLET (g++-<triplet>), the target's libraries
# from its multiarch packages (under /usr/lib/<triplet>, beside the host's),
# and qemu-user to run what is built. scripts/bootstrap --arch <arch>
# installs all of it.
#
# The emulator is given no -L: the target's loader and libc are found where
# the multiarch packages put them (/lib/<loader>, /usr/lib/<triplet>). The
# cross compiler's own copies under /usr/<triplet> are for linking only;
# pairing its loader with the multiarch libc breaks at start on s390x.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TALLY_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${TALLY_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALLY_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TALLY_TARGET_TRIPLET})

find_program(TALLY_QEMU qemu-${TALLY_TARGET_PROCESSOR})
if(TALLY_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLY_QEMU})
endif()

# The target's packages share /usr with the host's: programs are the host's,
# libraries and packages only the target's, found through the multiarch
# directory (CMAKE_LIBRARY_ARCHITECTURE) or arch-independent ones.
set(CMAKE_FIND_ROOT_PATH /usr/${TALLY_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must read the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TALLY_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
