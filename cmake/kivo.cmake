# Helpers shared by the module and test CMakeLists files.

# Warnings are errors in the developers' and CI's builds (KIVO_WERROR=ON) but not in a user's
# plain `make run`, so a new compiler's false positive cannot stop someone from building the node.
set(KIVO_WARNINGS -Wall -Wextra -Wpedantic)
# g++ 12 at -O3 reports std::string concatenations as overlapping copies (-Wrestrict,
# GCC bug 105329): a false positive that would otherwise stop the Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KIVO_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
endif()
if(KIVO_WERROR)
  list(APPEND KIVO_WARNINGS -Werror)
endif()

# kivo_add_module(<name> DEPS <targets...>): a static library kivo_<name> from src/<name>/*.cpp
# (sub-directories included), exposing the src/ directory for includes like "store/store.hpp".
function(kivo_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(kivo_${name} STATIC ${srcs})
  target_include_directories(kivo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(kivo_${name} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(kivo_${name} PUBLIC Threads::Threads ${ARG_DEPS})
endfunction()

# kivo_add_test(<name> SOURCES <files...> DEPS <targets...>): a GoogleTest binary registered with ctest.
function(kivo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 600)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
