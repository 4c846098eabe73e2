# kvr_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT s] [COST c] [LOCKED gtest-filter LOCK name])
# One GoogleTest binary per library or program, registered with CTest. The tests that LOCKED
# matches hold the resource lock LOCK: ctest runs them one at a time (beside other tests).
#
# ctest starts the tests of higher COST first. A later run takes the costs that the last one
# measured (Testing/Temporary/CTestCostData.txt); a first run, as on a clean clone in CI, has
# only these: without them it starts the tests in the order they were registered. COST (0
# unless given) is about the seconds one of the binary's tests takes; the locked tests come
# first of all, since they are a chain that runs one at a time and others fill the cores
# beside it, where started last they would leave it running alone at the end.
set(KVR_LOCKED_TEST_COST 1000)
function(kvr_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST;LOCKED;LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Compiled in batches of eight sources: each unit spends most of its time reading the same
  # standard, JSON and GoogleTest headers. Helpers at namespace scope in a test file therefore
  # need names of their own within their binary. A fixture in an anonymous namespace is
  # right in a test source, though GCC warns of it once that source is included by a batch.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ${KVR_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${T_NAME} PRIVATE -Wno-subobject-linkage)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT T_LOCKED)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${T_LOCKED}"
    PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${T_LOCKED}"
    PROPERTIES TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK ${T_LOCK} COST ${KVR_LOCKED_TEST_COST}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# kvr_add_bench(NAME name SOURCES ... LIBS ...): built with everything, never run by ctest.
function(kvr_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kvr_glob(VAR dir...): the .cpp files below the given folders, re-globbed when files come or go.
function(kvr_glob var)
  set(found)
  foreach(d ${ARGN})
    file(GLOB_RECURSE f CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND found ${f})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
