# Shared build rules: warnings, sanitizers, and the helpers that place
# programs, libraries, plug-ins and tests where the rest of the tree expects.

option(HMON_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)

set(HMON_WARNINGS -Wall -Wextra)
if(HMON_SANITIZE)
  set(HMON_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
  add_compile_options(${HMON_SAN_FLAGS})
  add_link_options(${HMON_SAN_FLAGS})
endif()
add_compile_options(${HMON_WARNINGS})

# 64-bit file offsets and inode numbers in the 32-bit tree too: without them
# readdir, scandir and stat fail with EOVERFLOW on a large file system. (time_t
# stays as the i386 libraries were built: libtirpc's calls take a timeval.)
add_compile_definitions(_FILE_OFFSET_BITS=64)

# Fault switches that only tests use (HMOND_MALLOC_FAIL_SCOPE, ...): in the
# test build, never in the release build that `make bench` makes.
option(HMON_TEST_SWITCHES "Compile the fault switches that tests use" ${HMON_SANITIZE})
if(HMON_TEST_SWITCHES)
  add_compile_definitions(HMON_TEST_SWITCHES)
endif()

# The folders of the build's word size: the 64-bit tree keeps its plug-ins
# and kernel modules in amd64/ below the 32-bit folders.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(HMON_PLUGIN_SUBDIR lib/hmond/plugins)
  set(HMON_KERNEL_DRV_SUBDIR lib/kernel/drv)
else()
  set(HMON_PLUGIN_SUBDIR lib/hmond/plugins/amd64)
  set(HMON_KERNEL_DRV_SUBDIR lib/kernel/drv/amd64)
endif()

# hmon_plugin(<name> SOURCES ...): a snapshot-manager plug-in, a MODULE with
# hidden visibility that exports only its operations vector.
function(hmon_plugin name)
  cmake_parse_arguments(P "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(P_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR})
  else()
    set_target_properties(${name} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${HMON_PLUGIN_SUBDIR})
  endif()
  # -Bsymbolic keeps a plug-in's own internal names bound inside it.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  target_link_libraries(${name} PRIVATE hmond_api ${P_LIBS})
  if(TARGET e2e_programs)
    add_dependencies(e2e_programs ${name})
  endif()
endfunction()

# The LeakSanitizer settings of the test runs (children inherit them);
# tests/leak_check_test.cpp checks what the leak check sees under them. A
# program that the sanitizers stop ends with status 23, never with the 1 of
# a program's own failure, so a test that expects 1 sees a leak too.
set(HMON_LSAN_OPTIONS "suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:exitcode=23")

# hmon_test(<name> SOURCES ... LIBS ...): a GoogleTest binary, every test
# registered with CTest on its own so `ctest -j` spreads them. In the 32-bit
# tree a test binary is built and its tests registered only when
# hmon_i386_test names it.
function(hmon_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    HMON_BUILD_DIR="${CMAKE_BINARY_DIR}" HMON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT HMON_I386)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "LSAN_OPTIONS=${HMON_LSAN_OPTIONS}")
  endif()
endfunction()

# The 32-bit tree (toolchain cmake/i386.cmake, `make i386`) builds only its
# deliverables and what they link or load. A deliverable of the i386 list
# joins it with one line beside its target, in the change that lands the
# target: hmon_i386(<target>...). Elsewhere the call does nothing.
function(hmon_i386)
  set_property(GLOBAL APPEND PROPERTY HMON_I386_TARGETS ${ARGN})
  if(HMON_I386)
    add_dependencies(hmon_i386_tree ${ARGN})
    add_dependencies(hmon_i386_programs ${ARGN})
  endif()
endfunction()

# The deliverables that the Layout builds for i386, by target name. Whichever
# of them a tree defines must be named by hmon_i386, or the configuration
# stops: a deliverable never lands in the 64-bit tree alone.
set(HMON_I386_DELIVERABLES hmond hmonc dimm disks vitals topo network expanders xecd
    mvk-vaai-nas-diskplugin ovks_lib ovses_lib)

function(hmon_check_i386_tree)
  get_property(named GLOBAL PROPERTY HMON_I386_TARGETS)
  foreach(t ${HMON_I386_DELIVERABLES})
    if(TARGET ${t} AND NOT t IN_LIST named)
      message(FATAL_ERROR "${t} is an i386 deliverable: add hmon_i386(${t}) beside its target")
    endif()
  endforeach()
  # In the 32-bit tree every folder stays out of the default build, so that
  # only what hmon_i386 names is built.
  if(HMON_I386)
    get_property(dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
    foreach(d ${dirs})
      get_property(excluded DIRECTORY ${d} PROPERTY EXCLUDE_FROM_ALL)
      if(NOT excluded)
        message(FATAL_ERROR "${d}: add it with add_subdirectory(<dir> \${HMON_SUBDIR_ARGS})")
      endif()
    endforeach()
  endif()
endfunction()

# hmon_i386_test(<test> [FILTER <gtest filter>]): a test binary of hmon_test
# that the 32-bit tree builds and runs under the emulator, labelled i386, all
# its tests or those the filter selects. The tree runs a focused set (the
# 32-bit records, ioctl forms, plug-in folder, a daemon and client round
# trip); the 64-bit tree runs everything. Call it in the test's own folder.
function(hmon_i386_test name)
  cmake_parse_arguments(T "" "FILTER" "" ${ARGN})
  if(NOT HMON_I386)
    return()
  endif()
  if(NOT T_FILTER)
    set(T_FILTER "*")
  endif()
  add_dependencies(hmon_i386_tree ${name})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_FILTER "${T_FILTER}" DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS i386)
endfunction()

# hmon_library(<name> SOURCES ... [LIBS ...]): a support library, target
# <name>_lib, landing as build/lib/lib<name>.so; its folder holds its header.
# A version script lib<name>.map beside the sources limits the exported
# symbols to those it names.
function(hmon_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_lib SHARED ${L_SOURCES})
  set_target_properties(${name}_lib PROPERTIES OUTPUT_NAME ${name})
  target_include_directories(${name}_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_lib PRIVATE ${L_LIBS})
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/lib${name}.map)
  if(EXISTS ${map})
    target_link_options(${name}_lib PRIVATE -Wl,--version-script=${map})
    set_target_properties(${name}_lib PROPERTIES LINK_DEPENDS ${map})
  endif()
endfunction()
