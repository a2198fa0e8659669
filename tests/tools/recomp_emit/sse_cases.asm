; Guest routines for the SSE translations: scalar and packed arithmetic in register and memory
; forms, compares into flags and masks, conversions under each rounding field, the moves and the
; control word. Results go to `out`; the tests dump it.
bits 32

section .data
align 16
out:        times 512 db 0
fill:       dd 0x11111111, 0x22222222, 0x33333333, 0x44444444
pair:       dd 0x55555555, 0x66666666
pair2:      dd 0x77777777, 0x88888888
one:        dd 0x3F800000                ; 1.0f
ints:       dd 7, -3
align 16
bytes:      db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
            db 0x10, 0x11, 0x12, 0x13
mx_save:    dd 0
mx_probe:   dd 0
global out

section .text
global _start
_start:
    call sse_scalar
    call sse_packed
    call sse_compare
    call sse_convert
    call sse_pairs
    call sse_moves
    call sse_unaligned
    call sse_reciprocal
    ret

; ---- scalar: [esp+4] a, [esp+8] b (f32 bits) ----
; Each operation on {a, fill1, fill2, fill3} and {b, 0, 0, 0}: lanes 1 to 3 must survive.
%macro SCALAR 2
    movups xmm2, [fill]
    movss xmm2, xmm0
    %1 xmm2, xmm1
    movups [out+%2], xmm2
%endmacro
%macro SCALAR_M 2
    movups xmm2, [fill]
    movss xmm2, xmm0
    %1 xmm2, [esp+8]
    movups [out+%2], xmm2
%endmacro
global sse_scalar
sse_scalar:
    movss xmm0, [esp+4]
    movss xmm1, [esp+8]
    movups [out+0], xmm1            ; movss from memory clears lanes 1 to 3
    SCALAR addss, 16
    SCALAR subss, 32
    SCALAR mulss, 48
    SCALAR divss, 64
    SCALAR minss, 80
    SCALAR maxss, 96
    SCALAR sqrtss, 112
    SCALAR_M addss, 128
    SCALAR_M subss, 144
    SCALAR_M mulss, 160
    SCALAR_M divss, 176
    SCALAR_M minss, 192
    SCALAR_M maxss, 208
    SCALAR_M sqrtss, 224
    SCALAR_M cmpltss, 240
    SCALAR cmpeqss, 256
    SCALAR cmpless, 272
    SCALAR cmpunordss, 288
    SCALAR cmpneqss, 304
    SCALAR cmpnltss, 320
    SCALAR cmpnless, 336
    SCALAR cmpordss, 352
    movss [out+372], xmm0           ; a 4-byte store between untouched bytes
    ret

; ---- packed: [esp+4] a (4 lanes), [esp+20] b (4 lanes) ----
%macro PACKED 2
    movaps xmm2, xmm0
    %1 xmm2, xmm1
    movups [out+%2], xmm2
%endmacro
%macro PACKED_I 3
    movaps xmm2, xmm0
    %1 xmm2, xmm1, %3
    movups [out+%2], xmm2
%endmacro
global sse_packed
sse_packed:
    movups xmm0, [esp+4]
    movups xmm1, [esp+20]
    PACKED addps, 0
    PACKED subps, 16
    PACKED mulps, 32
    PACKED divps, 48
    PACKED minps, 64
    PACKED maxps, 80
    PACKED sqrtps, 96
    PACKED andps, 112
    PACKED andnps, 128
    PACKED orps, 144
    PACKED xorps, 160
    PACKED unpcklps, 176
    PACKED unpckhps, 192
    PACKED movhlps, 208
    PACKED movlhps, 224
    PACKED_I shufps, 240, 0x1B
    PACKED_I shufps, 256, 0x44
    PACKED_I shufps, 272, 0xE1
%assign pred 0
%rep 8
    PACKED_I cmpps, 288 + 16 * pred, pred
%assign pred pred + 1
%endrep
    movaps xmm2, xmm0
    shufps xmm2, xmm2, 0x1B         ; a register with itself: its lanes reversed
    movups [out+416], xmm2
    movaps xmm2, xmm0
    mulps xmm2, [esp+20]            ; a memory source
    movups [out+432], xmm2
    movaps xmm2, xmm0
    cmpps xmm2, [esp+20], 1
    movups [out+448], xmm2
    movaps xmm2, xmm0
    unpcklps xmm2, [esp+20]
    movups [out+464], xmm2
    movaps xmm2, xmm0
    xorps xmm2, xmm2
    movups [out+480], xmm2
    movmskps eax, xmm0
    movmskps ebx, xmm1
    movaps xmm3, xmm1
    sqrtps xmm3, xmm3
    movmskps ecx, xmm3
    ret

; ---- compares into flags: [esp+4] a, [esp+8] b (f32 bits) ----
; OF and SF are set first: comiss must clear them. The flags of the last ucomiss are returned.
%macro CONDITIONS 1
    seta [out+%1]
    setae [out+%1+1]
    setb [out+%1+2]
    setbe [out+%1+3]
    sete [out+%1+4]
    setne [out+%1+5]
    setp [out+%1+6]
    setnp [out+%1+7]
    sets [out+%1+8]
    setno [out+%1+9]
    setl [out+%1+10]
    setg [out+%1+11]
%endmacro
global sse_compare
sse_compare:
    movss xmm0, [esp+4]
    movss xmm1, [esp+8]
    mov eax, 0x7FFFFFFF
    add eax, 1
    comiss xmm0, xmm1
    CONDITIONS 0
    mov eax, 0x7FFFFFFF
    add eax, 1
    ucomiss xmm0, [esp+8]
    CONDITIONS 16
    mov ecx, 1
    mov edx, 2
    comiss xmm1, xmm0
    cmovb ecx, edx                  ; b < a
    mov ebx, 0
    jp .unordered
    ja .above
    mov ebx, 1
    jmp .done
.unordered:
    mov ebx, 3
    jmp .done
.above:
    mov ebx, 2
.done:
    mov eax, 0x7FFFFFFF
    add eax, 1
    ucomiss xmm0, xmm1
    ret

; ---- scalar conversions: [esp+4] f (f32 bits), [esp+8] the mxcsr word to load ----
global sse_convert
sse_convert:
    stmxcsr [mx_save]
    ldmxcsr [esp+8]
    stmxcsr [mx_probe]              ; the loaded word, read back before any operation
    mov esi, [mx_probe]
    movss xmm0, [esp+4]
    cvtss2si eax, xmm0
    cvttss2si ebx, xmm0
    cvtss2si ecx, [esp+4]
    cvttss2si edx, [esp+4]
    ldmxcsr [mx_save]
    ret

; ---- pair conversions and cvtsi2ss: [esp+4] f0, [esp+8] f1, [esp+12] an integer, [esp+16] the
; mxcsr word to load. The MMX results come back through cvtpi2ps.
global sse_pairs
sse_pairs:
    stmxcsr [mx_save]
    ldmxcsr [esp+16]
    movss xmm0, [esp+4]
    movss xmm1, [esp+8]
    unpcklps xmm0, xmm1             ; {f0, f1, 0, 0}
    movups xmm2, [fill]
    cvtps2pi mm0, xmm0
    cvtpi2ps xmm2, mm0              ; lanes 2 and 3 kept
    movups [out+0], xmm2
    movups xmm2, [fill]
    cvttps2pi mm1, xmm0
    cvtpi2ps xmm2, mm1
    movups [out+16], xmm2
    movups xmm2, [fill]
    cvtpi2ps xmm2, [ints]
    movups [out+32], xmm2
    movups xmm2, [fill]
    cvtsi2ss xmm2, [esp+12]
    movups [out+48], xmm2
    mov eax, [esp+12]
    neg eax
    cvtsi2ss xmm2, eax
    movups [out+64], xmm2
    movups xmm2, [fill]
    cvtps2pi mm2, [esp+4]           ; the pair straight from memory
    cvtpi2ps xmm2, mm2
    movups [out+80], xmm2
    movups xmm2, [fill]
    cvttps2pi mm3, [esp+4]
    cvtpi2ps xmm2, mm3
    movups [out+96], xmm2
    ldmxcsr [mx_save]
    ret

; ---- moves, the control word and the hints ----
global sse_moves
sse_moves:
    stmxcsr [out+0]
    mov eax, [out+0]
    and eax, 0x6000                 ; the rounding field: nearest
    movups xmm0, [fill]
    movss xmm0, [one]               ; lanes 1 to 3 cleared
    movups [out+16], xmm0
    movups xmm1, [fill]
    movss xmm1, xmm0                ; lane 0 only
    movups [out+32], xmm1
    movups xmm2, [fill]
    movhps xmm2, [pair]             ; lanes 0 and 1 untouched
    movups [out+48], xmm2
    movlps xmm2, [pair2]            ; lanes 2 and 3 untouched
    movups [out+64], xmm2
    movhps [out+84], xmm2
    movlps [out+92], xmm2
    movntps [out+96], xmm1
    movaps xmm3, [bytes]
    movaps [out+112], xmm3
    movups xmm4, [bytes+1]
    movups [out+129], xmm4
    movaps xmm5, xmm4
    movups [out+145], xmm5
    prefetchnta [fill]
    prefetcht0 [fill]
    prefetcht1 [fill]
    prefetcht2 [fill]
    sfence
    movups xmm6, [fill]
    xorps xmm6, xmm6
    movups [out+176], xmm6
    ret

; ---- translated only: movaps at addresses that are not multiples of 16 ----
global sse_unaligned
sse_unaligned:
    movaps xmm0, [bytes+1]
    movaps [out+3], xmm0
    movntps [out+21], xmm0
    ret

; ---- translated only (the processor approximates): [esp+4] four lanes ----
global sse_reciprocal
sse_reciprocal:
    movups xmm0, [esp+4]
    rsqrtps xmm1, xmm0
    movups [out+0], xmm1
    rcpps xmm1, xmm0
    movups [out+16], xmm1
    movups xmm1, [fill]
    rsqrtss xmm1, xmm0
    movups [out+32], xmm1
    movups xmm1, [fill]
    rcpss xmm1, xmm0
    movups [out+48], xmm1
    movups xmm1, [fill]
    rsqrtss xmm1, [esp+4]
    movups [out+64], xmm1
    movups xmm1, [fill]
    rcpss xmm1, [esp+4]
    movups [out+80], xmm1
    rsqrtps xmm1, [esp+4]
    movups [out+96], xmm1
    rcpps xmm1, [esp+4]
    movups [out+112], xmm1
    ret
