# One test program per folder under tests/ (tests/support holds shared
# fixtures). Each test case is its own ctest entry.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB VELLOX_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vellox_test_support STATIC ${VELLOX_TEST_SUPPORT})
target_include_directories(vellox_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vellox_test_support PUBLIC vellox_core GTest::gtest GTest::gmock)
target_compile_definitions(vellox_test_support PUBLIC
  VELLOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELLOX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  VELLOX_PROGRAM="$<TARGET_FILE:vellox>")

# The test programs' own files compile without optimisation: they hold
# fixtures and assertions, and gtest's macros under the sanitizers at -O1 cost
# more than twice the compile time of -O0. The code under test (src/ and
# tests/support) keeps the build's flags.
set(VELLOX_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation flag for the files of the test programs")

file(GLOB VELLOX_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${VELLOX_TEST_DIRS})
  get_filename_component(name ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR name STREQUAL "support")
    continue()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    continue()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE vellox_test_support GTest::gtest_main)
  target_compile_options(test_${name} PRIVATE ${VELLOX_TEST_OPTIMIZE})
  if(name STREQUAL "ui")
    # The window's tests drive real widgets (offscreen, see tests/ui).
    find_package(Qt6 REQUIRED COMPONENTS Test)
    target_link_libraries(test_${name} PRIVATE vellox_ui Qt6::Test)
  endif()
  add_dependencies(test_${name} vellox)
  # The window's tests take turns: several X servers and programs starting at
  # once on two cores miss their windows' deadlines.
  set(lock "")
  if(name STREQUAL "ui")
    set(lock RESOURCE_LOCK xserver)
  endif()
  gtest_discover_tests(test_${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ${lock})
endforeach()

# The layer order of src/ and a test of its checker on planted includes.
add_test(NAME layers.checker COMMAND ${CMAKE_SOURCE_DIR}/tests/layers/check_layers_test.sh)
set_tests_properties(layers.checker PROPERTIES TIMEOUT 120)

# scripts/run on a tiny project: the build announced, a compiler error shown.
add_test(NAME scripts.run COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/run_script_test.sh)
set_tests_properties(scripts.run PROPERTIES TIMEOUT 300)
