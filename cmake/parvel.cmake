# Compiler flags, sanitizers and the helpers every folder uses to declare
# libraries, tests, benchmarks and fuzz targets.

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)

if(PARVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PARVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PARVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PARVEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(PARVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PARVEL_FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Everything is instrumented for coverage; only the fuzz executables link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(PARVEL_BUILD_SHELL OFF CACHE BOOL "" FORCE)
endif()

find_package(Threads REQUIRED)

# parvel_library(<name> SOURCES ... [DEPS ...])
# A static library of one subsystem; include paths are rooted at src/.
function(parvel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# parvel_test(<name> SOURCES ... [DEPS ...] [LOCK <resource>])
# One GoogleTest executable; each test case becomes its own CTest test. LOCK
# keeps its cases from running beside other tests holding the same resource.
function(parvel_test name)
  if(PARVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "LOCK" "SOURCES;DEPS" ${ARGN})
  set(_lock "")
  if(A_LOCK)
    set(_lock RESOURCE_LOCK ${A_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  if(PARVEL_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.cc)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "PARVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${_lock})
endfunction()

# parvel_fuzzer(<name> SOURCES ... [DEPS ...])
function(parvel_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# parvel_bench(<name> SOURCES ... [DEPS ...])
function(parvel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
