; Guest program for the translated-against-native benchmark: the entry reaches every routine, so
; the translation has them all; the runs call one routine at a time.
bits 32

section .text
global _start
_start:
    call hash_1k
    call copy_1k
    call copy_1m
    call fill_1k
    call fill_1m
    call fib_bench
    call fptr_loop
    call interp
    call mat4_x87
    call mulps_addps_sse
    ret

%include "bench_routines.asm"
