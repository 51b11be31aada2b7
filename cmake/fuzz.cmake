# libFuzzer targets: fuzz/<name>_fuzz.cpp, seeds in fuzz/corpus/<name>/.
# Each target runs for VELLOX_FUZZ_SECONDS under ctest; new inputs go to a
# scratch folder in the build tree so the kept corpus stays small.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELLOX_FUZZ needs clang (CXX=clang++)")
endif()
enable_testing()
file(GLOB VELLOX_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${VELLOX_FUZZ_SOURCES})
  get_filename_component(base ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${base})
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE vellox_core)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  file(MAKE_DIRECTORY ${work})
  set(seeds ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    set(seeds "")
  endif()
  add_test(NAME fuzz.${name}
    COMMAND fuzz_${name} -max_total_time=${VELLOX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${work}/ ${work} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
endforeach()
