# Build settings shared by every target of the project.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# One place for every artefact of a preset: lib/ for libraries, bin/ for programs.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

option(QV_WERROR "Treat compiler warnings as errors" ON)
set(QV_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address, thread or fuzzer")
set_property(CACHE QV_SANITIZE PROPERTY STRINGS "" address thread fuzzer)

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${QV_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QV_CCACHE}")
endif()

# The Windows cross-build brings its own GoogleTest; it has no benchmarks (they measure on the build machine).
if(WIN32)
  include(QvWindows)
endif()

add_compile_options(-Wall -Wextra -Wformat=2)
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 at -O2/-O3 reports overlapping copies inside libstdc++'s own string code that cannot happen (its
# bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(QV_SANITIZE STREQUAL "address")
  set(qv_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(QV_SANITIZE STREQUAL "thread")
  set(qv_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(QV_SANITIZE STREQUAL "fuzzer")
  # libFuzzer's coverage on every object, ASan and UBSan as well; only a fuzz target links libFuzzer's
  # main (QV_FUZZ_LINK_FLAGS), so the other programs of the tree still link.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_SANITIZE=fuzzer needs clang (the fuzz preset sets it)")
  endif()
  set(qv_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(QV_FUZZ_LINK_FLAGS -fsanitize=fuzzer)
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE must be empty, address, thread or fuzzer, not '${QV_SANITIZE}'")
endif()
if(qv_san_flags)
  add_compile_options(${qv_san_flags})
  add_link_options(${qv_san_flags})
endif()

find_package(Threads REQUIRED)
if(NOT WIN32)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

# qv_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# A GoogleTest program in bin/ whose cases CTest discovers when it runs.
function(qv_add_gtest name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # No test opens the network library's default endpoint (127.0.0.1:9000) by chance: one that wants an
  # endpoint sets CHAI_OSC itself.
  set(props PROPERTIES ENVIRONMENT "CHAI_OSC=none")
  if(arg_LABELS)
    list(APPEND props LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# qv_add_benchmark(NAME SOURCES... [LIBS libs...]): a Google Benchmark program in bin/.
function(qv_add_benchmark name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
