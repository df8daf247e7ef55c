# quarvel_test(NAME <name> SOURCES <files...> LIBS <targets...>): one GoogleTest binary whose cases
# CTest discovers when the tests run.
find_package(GTest REQUIRED)
include(GoogleTest)

function(quarvel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quarvel_test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       PROPERTIES ENVIRONMENT "QUARVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
