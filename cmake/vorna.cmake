# Headers nearly every translation unit includes: compiled once per target.
option(VORNA_PCH "Precompile the common heavy headers" ON)
option(VORNA_UNITY_TESTS "Compile the test files of a folder in batches" ON)
# Parsing the same heavy headers once per batch rather than once per file
# roughly thirds the compile time of a whole build, which is what a fresh
# machine pays. Files of one folder must therefore not define two internal
# names alike.
option(VORNA_UNITY_LIBS "Compile the sources of a library in batches" ON)
# CTest runs each test case as a process of its own by default, which names the
# failing case and isolates a crash. A sanitizer build pays its start-up cost on
# every case (most of the suite's time on two cores), so the full suite runs each
# test program whole instead: one CTest entry per program, the failing cases
# named in its output.
option(VORNA_WHOLE_TEST_PROGRAMS "Register each unit-test program as one CTest test" OFF)
set(VORNA_PCH_HEADERS <string> <vector> <map> <memory> <functional> <optional> <mutex> <chrono>
    <nlohmann/json.hpp> <fmt/format.h>)
if(VORNA_PCH)
  # One precompiled header for every library and one for every test program:
  # building one per target cost more than it saved. A target may define macros
  # the header was built without, but must define each one it was built with.
  add_compile_options(-Winvalid-pch)
  add_library(vorna_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(vorna_pch PRIVATE Threads::Threads fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(vorna_pch PRIVATE ${VORNA_PCH_HEADERS})
  if(VORNA_TESTS)
    add_library(vorna_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(vorna_pch_test PRIVATE Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
                          GTest::gtest GTest::gmock)
    target_precompile_headers(vorna_pch_test PRIVATE ${VORNA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# A clang precompiled header records the absolute paths it was built from, and
# CMake hands it to each compile by absolute path; both differ between clones,
# so the compiler cache would find nothing a clone in another folder compiled.
# With clang the compiles therefore name the header by its path inside the
# build tree, and the cache hashes a checksum file beside it instead of its
# contents (CCACHE_PCH_EXTSUM). That checksum covers what the header was built
# from beyond each compile's own command line: its list of headers and the
# flags of the configuration. The headers' contents are hashed anyway, through
# each compile's dependency file, which lists them.
set(_vorna_clang_pch OFF)
if(VORNA_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_LAUNCHER)
  set(_vorna_clang_pch ON)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _vorna_bt)
  foreach(_p vorna_pch vorna_pch_test)
    if(TARGET ${_p})
      get_target_property(_h ${_p} PRECOMPILE_HEADERS)
      string(SHA256 _sum "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} ${_h} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_vorna_bt}}")
      file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/${_p}.dir/cmake_pch.hxx.pch.sum "${_sum}\n")
      # The library target stands for its objects only; compiles wait for this.
      add_custom_target(${_p}_ready DEPENDS ${CMAKE_BINARY_DIR}/CMakeFiles/${_p}.dir/cmake_pch.hxx.pch)
      add_dependencies(${_p}_ready ${_p})
    endif()
  endforeach()
endif()

# Compiles the C++ sources of <target> with the shared precompiled header <from>.
function(_vorna_use_pch target from)
  if(_vorna_clang_pch)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch CMakeFiles/${from}.dir/cmake_pch.hxx.pch>")
    add_dependencies(${target} ${from}_ready)
  else()
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# One static library per source folder, one test executable beside it.
#   vorna_library(NAME <lib> DEPS <targets...> [TEST_DEPS <targets...>] [OWN_TESTS <files...>])
# takes every *.cpp of the folder (except *_test.cpp) into the library and every
# *_test.cpp into <lib>_test, registered with CTest. A file named in OWN_TESTS
# becomes a test program of its own, <lib>_<file name>: one that a build must
# be able to compile without the folder's other tests (the tests that bound the
# real build), or one that replaces something process-wide.
function(vorna_library)
  cmake_parse_arguments(V "" "NAME" "DEPS;TEST_DEPS;OWN_TESTS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  set(_own)
  foreach(f ${_all})
    get_filename_component(_fname ${f} NAME)
    if(_fname IN_LIST V_OWN_TESTS)
      list(APPEND _own ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(_src)
    if(VORNA_UNITY_LIBS)
      _vorna_unity_batches(${V_NAME} _src ${_src})
    endif()
    add_library(${V_NAME} STATIC ${_src})
    target_include_directories(${V_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${V_NAME} PUBLIC ${V_DEPS})
    if(VORNA_PCH)
      _vorna_use_pch(${V_NAME} vorna_pch)
    endif()
  else()
    # A folder whose code has not landed yet: headers only.
    add_library(${V_NAME} INTERFACE)
    target_include_directories(${V_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${V_NAME} INTERFACE ${V_DEPS})
  endif()
  if(NOT VORNA_TESTS)
    return()
  endif()
  set(_kit vorna_testing)
  if(V_NAME STREQUAL "vorna_testing")
    set(_kit)
  endif()
  if(_tests)
    _vorna_test_program(${V_NAME}_test "${_tests}" "${V_NAME};${_kit};${V_TEST_DEPS}")
  endif()
  foreach(f ${_own})
    get_filename_component(_stem ${f} NAME_WE)
    _vorna_test_program(${V_NAME}_${_stem} "${f}" "${V_NAME};${_kit};${V_TEST_DEPS}")
  endforeach()
endfunction()

# The sources of a target compiled in batches of eight. CMake's own unity
# sources include each file by absolute path, which differs between clones and
# so defeated the compiler cache across them; these include it by its path
# relative to the batch, the same in every clone whose build folder sits at
# the same place in the tree.
function(_vorna_unity_batches target out)
  set(_batches)
  set(_body "")
  set(_n 0)
  set(_i 0)
  list(LENGTH ARGN _count)
  foreach(f ${ARGN})
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_BINARY_DIR} ${f})
    string(APPEND _body "#include \"${_rel}\"\n")
    math(EXPR _n "${_n} + 1")
    math(EXPR _i "${_i} + 1")
    if(_n EQUAL 8 OR _i EQUAL _count)
      list(LENGTH _batches _k)
      set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${_k}.cpp)
      set(_text "// Generated: a batch of ${target}'s sources.\n${_body}")
      set(_old "")
      if(EXISTS ${_file})
        file(READ ${_file} _old)
      endif()
      if(NOT _old STREQUAL _text)
        file(WRITE ${_file} "${_text}")
      endif()
      list(APPEND _batches ${_file})
      set(_body "")
      set(_n 0)
    endif()
  endforeach()
  set(${out} ${_batches} PARENT_SCOPE)
endfunction()

function(_vorna_test_program target sources deps)
  if(VORNA_UNITY_TESTS)
    _vorna_unity_batches(${target} _batches ${sources})
    add_executable(${target} ${_batches})
  else()
    add_executable(${target} ${sources})
  endif()
  # The shared test kit (src/testing) is linked into tests only.
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  if(VORNA_PCH)
    _vorna_use_pch(${target} vorna_pch_test)
  endif()
  if(VORNA_WHOLE_TEST_PROGRAMS)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES TIMEOUT 1800 LABELS unit)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
