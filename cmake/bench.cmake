# Benchmarks: bench/<name>_bench.cpp, each its own program (Google Benchmark).
find_package(benchmark REQUIRED)
find_package(OpenSSL)
file(GLOB VELLOX_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${VELLOX_BENCH_SOURCES})
  get_filename_component(base ${src} NAME_WE)
  add_executable(${base} ${src})
  target_link_libraries(${base} PRIVATE vellox_core benchmark::benchmark)
  # The window's benchmarks run its widgets offscreen.
  if(base STREQUAL "panes_bench")
    target_link_libraries(${base} PRIVATE vellox_ui)
  endif()
  # OpenSSL's SHA-1 is a reference for comparison (the program uses only its BIGNUM).
  if(OpenSSL_FOUND)
    target_link_libraries(${base} PRIVATE OpenSSL::Crypto)
    target_compile_definitions(${base} PRIVATE VELLOX_HAVE_OPENSSL=1)
  endif()
endforeach()
