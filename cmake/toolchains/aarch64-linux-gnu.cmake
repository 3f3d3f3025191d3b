# 64-bit Arm (Debian arm64), little-endian. See linux-gnu.cmake.
set(TALLY_TARGET_PROCESSOR aarch64)
set(TALLY_TARGET_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
