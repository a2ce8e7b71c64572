# velora_library(NAME DEPS dep...)
# One static library per source folder. Sources are the folder's .cpp files, less the
# ones written for another platform (*_windows.cpp here, *_linux.cpp on Windows).
function(velora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # An executable's entry point beside its library stays out of the library.
  list(FILTER srcs EXCLUDE REGEX "/main(_windows)?\\.cpp$")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  add_library(velora_${name} STATIC ${srcs})
  add_library(velora::${name} ALIAS velora_${name})
  target_include_directories(velora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velora_${name} PUBLIC ${ARG_DEPS} PRIVATE velora_warnings)
endfunction()

# velora_test(NAME DEPS dep...)
# One GoogleTest binary per test folder, from every *_test.cpp in it, registered with CTest.
function(velora_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_linux_test\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  if(NOT srcs)
    return()  # a test folder still being started
  endif()
  add_executable(${name}_test ${srcs})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock velora_warnings)
  if(WIN32)
    # Under Wine each process costs a start-up of its own: one test per suite, the whole
    # binary at once.
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS "unit;${name};${ARG_LABELS}" TIMEOUT 600)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${ARG_LABELS}")
  # Every test of the folder also carries the suite's name, so one suite runs alone
  # (ctest -L '^probe$').
  set_property(DIRECTORY APPEND PROPERTY LABELS ${name})
endfunction()

# Adds every listed subfolder that exists and has a CMakeLists.txt.
macro(velora_subdirs)
  foreach(sub ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endmacro()

# velora_lab_test(NAME [LAB N] SOURCES src... DEPS dep...)
# A test binary that runs inside the network lab (network namespaces; needs root). It is
# labelled "lab" and left out of the unit run. Suites on the same lab take turns; LAB N
# gives a suite a lab of its own (VL_LAB=N, see scripts/lab), so that `ctest -j` runs it
# beside the others: meant for the long suites that mostly wait on the agent's windows.
function(velora_lab_test name)
  cmake_parse_arguments(ARG "" "LAB" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_labtest ${ARG_SOURCES})
  target_link_libraries(${name}_labtest PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock velora_warnings)
  target_compile_definitions(${name}_labtest PRIVATE
    VELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME lab_${name} COMMAND ${name}_labtest)
  set_tests_properties(lab_${name} PROPERTIES LABELS "lab" TIMEOUT 1500
                       RESOURCE_LOCK "velora-lab${ARG_LAB}" ENVIRONMENT "VL_LAB=${ARG_LAB}")
endfunction()
