# Build types beside the usual Debug/Release:
#   Asan - AddressSanitizer + UndefinedBehaviorSanitizer
#   Tsan - ThreadSanitizer
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# -O0: with both sanitizers the Beast-heavy sources compile about 2.5 times faster than at
# -O1; every check stays, and the unit tests still run in about a minute.
set(CMAKE_CXX_FLAGS_ASAN "-O0 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
    CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)

# -g1: line tables are all a report's stacks need, and compile faster than full debug info.
# -Wno-tsan: GCC warns that TSan does not model std::atomic_thread_fence, which Asio uses
# inside its handler completion; our own code uses no standalone fences.
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread -Wno-tsan" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
