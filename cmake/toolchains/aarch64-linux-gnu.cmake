# Cross build for 64-bit ARM (Raspberry Pi 3, 4, 5, Zero 2 W on a 64-bit Debian 12) on a
# Debian x86-64 machine with crossbuild-essential-arm64 and the libraries installed as :arm64
# (scripts/setup-deps-arm64.sh). The arm64 libraries live in the multiarch folders of the
# host's own root, so no separate sysroot is needed: the library architecture keeps every
# search in /usr/lib/aarch64-linux-gnu and away from the x86-64 copies.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode emulation; the arm64 dynamic loader and libraries come
# from the multiarch packages, so the emulator needs no prefix of its own.
find_program(QUILLABY_QEMU_AARCH64 qemu-aarch64)
if(QUILLABY_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLABY_QEMU_AARCH64})
endif()
