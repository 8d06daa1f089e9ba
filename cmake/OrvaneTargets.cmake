# Warnings and sanitizers for our own targets only; outside headers come in as SYSTEM includes.
function(orvane_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(ORVANE_FUZZ)
    # Every library a fuzzer links carries coverage instrumentation too.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(ORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ORVANE_SANITIZE})
    if(ORVANE_FUZZ)
      # clang 14 cannot combine the function check with coverage instrumentation on coroutine frames
      # ("Cannot represent a difference across sections").
      target_compile_options(${target} PRIVATE -fno-sanitize=function)
    endif()
  endif()
endfunction()

# Libraries and test programs build as unity builds: a few files to a translation unit, so that the headers,
# the test framework's and the coroutines' instantiations and their code are made once for them instead of
# once each.
# cmake/unity_groups.py groups the files so that no two in a group declare the same name at namespace scope;
# a clash it misses does not break the build either: cmake/unity_compile.py then builds that group's files
# one by one (and says so). -DORVANE_UNITY=OFF builds every file on its own.
option(ORVANE_UNITY "Build the libraries and test programs as unity builds" ON)
set(ORVANE_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit at most")
# The system interpreter before any shim on the PATH: it starts for every compile of a unity target.
find_program(ORVANE_PYTHON python3 HINTS /usr/bin)
function(orvane_unity target)
  if(NOT ORVANE_UNITY OR NOT ORVANE_PYTHON)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_files "")
  foreach(_source IN LISTS _sources)
    get_filename_component(_source ${_source} ABSOLUTE)
    if(_source MATCHES "\\.cpp$")
      list(APPEND _files ${_source})
    endif()
  endforeach()
  execute_process(COMMAND ${ORVANE_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${ORVANE_UNITY_BATCH} ${_files}
    OUTPUT_VARIABLE _groups RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(WARNING "unity groups of ${target} not read: its files build one by one")
    return()
  endif()
  string(REPLACE "\n" ";" _groups "${_groups}")
  foreach(_line IN LISTS _groups)
    if(_line MATCHES "^(.+)\\|([0-9]+)$")
      set_source_files_properties(${CMAKE_MATCH_1} PROPERTIES UNITY_GROUP ${target}_${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(_launcher ${ORVANE_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_compile.py)
  get_target_property(_outer ${target} CXX_COMPILER_LAUNCHER)
  if(_outer)
    list(APPEND _launcher ${_outer})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP CXX_COMPILER_LAUNCHER "${_launcher}")
  # In a unity source the files are included ones, where g++ takes a class with a member of a type from an
  # anonymous namespace for one defined in a header.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# orvane_runs_program(target program): the test program `target` starts `program`, so building it builds that
# too; its link waits for it, not its compiles, which then need not wait for the whole program to be built.
function(orvane_runs_program target program)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
endfunction()

# orvane_display(out): where a real-window test's `xvfb-run -a -n` starts looking for a free display: ten apart
# for each test, so that tests started together never pick the same one, and each has a display to itself.
function(orvane_display out)
  get_property(_next GLOBAL PROPERTY ORVANE_NEXT_DISPLAY)
  if(NOT _next)
    set(_next 110)
  endif()
  math(EXPR _after "${_next} + 10")
  set_property(GLOBAL PROPERTY ORVANE_NEXT_DISPLAY ${_after})
  set(${out} ${_next} PARENT_SCOPE)
endfunction()

# orvane_add_library(name [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Without SOURCES, every src/*.cpp of the folder; a folder may hold only headers so far.
function(orvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  orvane_target_options(${name})
  orvane_unity(${name})
endfunction()

# orvane_add_tests(name LABEL label SOURCES ... LIBS ... [ENVIRONMENT ...])
# One GoogleTest executable; ctest lists each test case, labelled by its library.
function(orvane_add_tests name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  orvane_target_options(${name})
  orvane_unity(${name})
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 120 ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# orvane_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built only in a clang build with
# -DORVANE_FUZZ=ON (scripts/test runs each one for a short while). The fuzzers target builds them all.
function(orvane_add_fuzzer name)
  if(NOT ORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  orvane_target_options(${name})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY ORVANE_FUZZERS ${name})
endfunction()
