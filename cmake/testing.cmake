# quarvel_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
# [RESOURCE_LOCK <name>] [TIMEOUT <seconds>]): one GoogleTest binary whose cases CTest discovers
# when the tests run, carrying the given CTest labels; cases sharing a resource lock never run at
# the same time; a TIMEOUT replaces the test command's default limit for each case (cases that run
# child processes). Binaries labelled "tsan" (the shared state's and the engine's concurrency) are
# what the ThreadSanitizer pass builds (target tsan_tests) and runs (ctest -L tsan).
find_package(GTest REQUIRED)
include(GoogleTest)

function(quarvel_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quarvel_test_support GTest::gtest GTest::gmock)
  # An empty property value would be dropped and shift the pairs after it: only set ones go in.
  set(extra)
  if(T_LABELS)
    list(APPEND extra LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_TIMEOUT)
    list(APPEND extra TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       PROPERTIES ENVIRONMENT "QUARVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ${extra})
  if("tsan" IN_LIST T_LABELS)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${T_NAME})
  endif()
endfunction()
