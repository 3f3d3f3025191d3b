# IBM Z (Debian s390x), big-endian. See linux-gnu.cmake.
set(TALLY_TARGET_PROCESSOR s390x)
set(TALLY_TARGET_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
