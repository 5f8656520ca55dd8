# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compiler
# and the arm64 builds of libzip, libfuse and GoogleTest installed beside the
# native ones (multi-arch; scripts/install-deps-aarch64.sh installs them):
#   cmake -S . -B build/aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Programs built here run under qemu's user-mode emulator, so CTest and test
# discovery can run the unit tests on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ORVANE_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ORVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVANE_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANE_CROSS_TRIPLE})

# Debian keeps the arm64 libraries in the multi-arch directories of the
# host's own root (/usr/lib/aarch64-linux-gnu), not in a separate sysroot:
# the library architecture above makes CMake search those, and pkg-config is
# pointed at their .pc files alone, so no host library can slip in.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${ORVANE_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The cross compiler's runtime (dynamic loader, libc, libstdc++) lives in
# its sysroot, and qemu's -L (QEMU_LD_PREFIX) makes the emulated programs
# start that loader. The loader still reads the host's /etc/ld.so.cache,
# which names the arm64 libc of the multi-arch packages: a libc of another
# build than the loader's hangs every fork() (and so every death test). The
# library path puts the sysroot's libc first; libzip and libfuse come from
# the multi-arch directories through the cache.
set(ORVANE_CROSS_SYSROOT /usr/${ORVANE_CROSS_TRIPLE})
find_program(ORVANE_QEMU_AARCH64 qemu-aarch64)
if(NOT ORVANE_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${ORVANE_QEMU_AARCH64} -L ${ORVANE_CROSS_SYSROOT}
    -E LD_LIBRARY_PATH=${ORVANE_CROSS_SYSROOT}/lib)
