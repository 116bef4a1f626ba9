# Unity batches: a target's files are compiled a few at a time as one
# translation unit, so the headers they share are parsed, and their inline
# functions and templates compiled, once per batch instead of once per file.
# Only files that cannot see each other's file-scope names share a batch
# (scripts/check_unity.py forms the batches when CMake runs), so a batch
# compiles the same code as its files one by one; before each build the script
# checks the batches again against the sources as they are then. Off unless
# asked for: an edit recompiles its whole batch, so the batches pay in builds
# from scratch (scripts/setup.sh, scripts/test_sanitize.sh), not while editing.
option(GRALVEN_UNITY "Compile each target's files in unity batches" OFF)
set(GRALVEN_UNITY_SIZE 8 CACHE STRING "Most files in one unity batch")

if(GRALVEN_UNITY)
  # The batches are formed from Universal Ctags' view of each file.
  find_program(GRALVEN_CTAGS NAMES ctags-universal universal-ctags ctags)
  set(_ctags_version "")
  if(GRALVEN_CTAGS)
    execute_process(COMMAND "${GRALVEN_CTAGS}" --version OUTPUT_VARIABLE _ctags_version
                    ERROR_QUIET)
  endif()
  if(NOT _ctags_version MATCHES "Universal Ctags")
    message(FATAL_ERROR "GRALVEN_UNITY needs Universal Ctags (package universal-ctags); "
                        "configure with -DGRALVEN_UNITY=OFF to build without unity batches")
  endif()
  if(NOT GRALVEN_UNITY_SIZE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "GRALVEN_UNITY_SIZE must be a positive whole number")
  endif()
endif()

# A failed check touches this file, on which the configuration depends, so
# that the next build forms the batches again.
set(GRALVEN_UNITY_REGROUP "${CMAKE_BINARY_DIR}/unity_regroup.stamp")
if(GRALVEN_UNITY)
  file(TOUCH "${GRALVEN_UNITY_REGROUP}")
  # The headers' names take part in the check too.
  file(GLOB_RECURSE GRALVEN_UNITY_HEADERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/*.h"
       "${CMAKE_SOURCE_DIR}/tests/*.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${GRALVEN_UNITY_REGROUP}")
endif()

function(gralven_unity target)
  if(NOT GRALVEN_UNITY)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/check_unity.py" groups
            "${GRALVEN_CTAGS}" ${GRALVEN_UNITY_SIZE} ${_srcs}
    OUTPUT_VARIABLE _groups OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" _groups "${_groups}")
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Unity")
  set(_unity)
  foreach(_line IN LISTS _groups)
    if(_line MATCHES "^([0-9]+) (.+)$")
      set_source_files_properties("${CMAKE_MATCH_2}" PROPERTIES UNITY_GROUP "${CMAKE_MATCH_1}")
      list(APPEND _unity "${_dir}/unity_${CMAKE_MATCH_1}_cxx.cxx")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _unity)
  # Files outside every batch are compiled on their own. The batches include
  # their files by paths relative to the source folder, which the compiler
  # searches, so that they are the same text in every checkout and the
  # compiler cache serves them across folders.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
                        UNITY_BUILD_RELOCATABLE ON)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  set(_stamp "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/unity_check.stamp")
  add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/check_unity.py" check
            "${GRALVEN_CTAGS}" "${_stamp}" "${GRALVEN_UNITY_REGROUP}" ${_unity}
    DEPENDS ${_srcs} ${_unity} ${GRALVEN_UNITY_HEADERS}
            "${CMAKE_SOURCE_DIR}/scripts/check_unity.py"
    COMMENT "Checking the unity batches of ${target}"
    VERBATIM)
  add_custom_target(${target}_unity_check DEPENDS "${_stamp}")
  add_dependencies(${target} ${target}_unity_check)
endfunction()
