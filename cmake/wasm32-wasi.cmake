# Cross build to WebAssembly (wasm32-wasi) with Debian's clang-14, lld-14, wasi-libc and
# the wasm32 libc++/libc++abi/compiler-rt packages, all under /usr. The browser modules
# have no exception support, so code built here never throws.
# CMake has no platform file for WASI; Generic with the target triple is enough.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR wasm32)

set(ORMEK_WASM_TRIPLE wasm32-wasi)
find_program(ORMEK_WASM_CC clang-14 REQUIRED)
find_program(ORMEK_WASM_CXX clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${ORMEK_WASM_CC})
set(CMAKE_CXX_COMPILER ${ORMEK_WASM_CXX})
set(CMAKE_C_COMPILER_TARGET ${ORMEK_WASM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ORMEK_WASM_TRIPLE})

# LLVM's archiver and index writer, never CMake's pick: GNU ar (binutils), which CMake
# finds first when llvm-14 is absent, writes archives of wasm objects without a symbol
# index, and wasm-ld refuses those ("archive has no index").
foreach(_tool ar ranlib)
  string(TOUPPER ${_tool} _var)
  find_program(ORMEK_WASM_${_var} llvm-${_tool}-14)
  if(NOT ORMEK_WASM_${_var})
    message(FATAL_ERROR "wasm32 build: llvm-${_tool}-14 not found on the path (Debian package llvm-14, "
      "which scripts/setup installs); GNU ${_tool} cannot index wasm archives")
  endif()
  set(CMAKE_${_var} ${ORMEK_WASM_${_var}} CACHE FILEPATH "Archiver tool for wasm32 objects" FORCE)
endforeach()
set(CMAKE_SYSROOT /usr)

# The sysroot /usr would also put the host's /usr/include and /usr/local/include on the
# search path, where a host-only header (oneTBB, libsodium, glibc's) would compile and
# then fail at link or run time. Only wasi-libc, libc++ and clang's own headers are
# searched; a project adds any other header directory by name.
execute_process(COMMAND ${ORMEK_WASM_CC} -print-resource-dir OUTPUT_VARIABLE ORMEK_WASM_RESOURCE_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ORMEK_WASM_INCLUDES "-nostdinc -isystem ${CMAKE_SYSROOT}/include/${ORMEK_WASM_TRIPLE}/c++/v1 \
-isystem ${ORMEK_WASM_RESOURCE_DIR}/include -isystem ${CMAKE_SYSROOT}/include/${ORMEK_WASM_TRIPLE}")
set(CMAKE_C_FLAGS_INIT "-fno-exceptions -nostdinc -isystem ${ORMEK_WASM_RESOURCE_DIR}/include \
-isystem ${CMAKE_SYSROOT}/include/${ORMEK_WASM_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti ${ORMEK_WASM_INCLUDES}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wno-unused-command-line-argument")

# Only the sysroot's headers and libraries, never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
