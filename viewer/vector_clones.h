// Versions of a hot loop for newer x86-64 processors, chosen at load time:
// the base instruction set has no unsigned 32-bit minimum or maximum and only
// 128-bit vectors, so the passes over samples and pixels run several times
// faster with AVX2. Not under the sanitizers, whose checks do not mix with it.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PELORA_VECTOR_CLONES __attribute__((target_clones("avx2", "sse4.1", "default")))
#else
#define PELORA_VECTOR_CLONES
#endif
