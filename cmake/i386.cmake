# Toolchain of the 32-bit tree (`make i386`): the host's gcc and g++ with
# -m32, the i386 libraries of Debian's multiarch, pkg-config reading only
# their .pc files and those of nanomsg unpacked into the tree, and
# qemu-i386 as the emulator through which CMake discovers and runs the
# tests. No sanitizers: under the emulator they are unreliable.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -O1")
set(CMAKE_CXX_FLAGS_INIT "-m32 -O1")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

find_program(HMON_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HMON_QEMU_I386})

set(HMON_I386 ON)
set(HMON_SANITIZE OFF CACHE BOOL "No sanitizers in the 32-bit tree" FORCE)

# pkg-config: the i386 .pc files and the tree's own folder of the unpacked
# nanomsg packages (Makefile deps-i386). The toolchain is read again by each
# try_compile of the configuration, in the same process and in a scratch
# folder below CMakeFiles/, where the folder is not known: only the tree's
# own reading sets the environment.
if(NOT DEFINED HMON_I386_NANOMSG AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
  set(HMON_I386_NANOMSG ${CMAKE_BINARY_DIR}/nanomsg CACHE PATH "The unpacked i386 nanomsg packages")
endif()
if(DEFINED HMON_I386_NANOMSG)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_LIBDIR}
    "${HMON_I386_NANOMSG}/usr/lib/i386-linux-gnu/pkgconfig:/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
endif()
