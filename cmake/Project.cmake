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

# Fault switches that only tests use (HMOND_MALLOC_FAIL_SCOPE, ...): in the
# test build, never in the release build that `make bench` makes.
option(HMON_TEST_SWITCHES "Compile the fault switches that tests use" ${HMON_SANITIZE})
if(HMON_TEST_SWITCHES)
  add_compile_definitions(HMON_TEST_SWITCHES)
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
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/hmond/plugins/amd64)
  endif()
  # -Bsymbolic keeps a plug-in's own internal names bound inside it.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  target_link_libraries(${name} PRIVATE hmond_api ${P_LIBS})
  if(TARGET e2e_programs)
    add_dependencies(e2e_programs ${name})
  endif()
endfunction()

# hmon_test(<name> SOURCES ... LIBS ...): a GoogleTest binary, every test
# registered with CTest on its own so `ctest -j` spreads them.
function(hmon_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    HMON_BUILD_DIR="${CMAKE_BINARY_DIR}" HMON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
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
