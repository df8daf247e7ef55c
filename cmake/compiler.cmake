# Warnings as errors and the optional sanitizers, applied to every target of the project.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wcast-qual -Wformat=2)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports asio's coroutine frames (class-specific operator new and sized delete,
  # both inlined) as mismatched allocations: a false positive of the compiler (GCC PR 109224).
  # Remove once the compiler is fixed.
  add_compile_options(-Wno-mismatched-new-delete)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Workaround (clang 16, Debian 12): clang implements conditionally trivial special members but
  # still reports __cpp_concepts 201907, so libstdc++ 12 hides <expected>. Remove once the
  # compiler reports 202002.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined "-D__cpp_concepts=202002L")
endif()

if(QUARVEL_SANITIZE)
  add_compile_options(-fsanitize=${QUARVEL_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUARVEL_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The shared runtime, as g++ links it: a program that hides its static libraries' symbols
    # (--exclude-libs) would otherwise hide the sanitizer's allocator from the system's libraries,
    # which then free its blocks with their own.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE quarvel_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "LINKER:-rpath,${quarvel_sanitizer_runtime}")
  endif()
  if(QUARVEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio uses std::atomic_thread_fence, which g++ warns ThreadSanitizer does not model.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QUARVEL_FUZZ)
  # Coverage instrumentation for every library; the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
