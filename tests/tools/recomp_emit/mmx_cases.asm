; Guest routines for the MMX translations: every two-operand operation in its register and memory
; forms, the shifts by mm, m64 and immediate counts, the moves, word selection and insertion,
; byte masks and masked stores; and a routine that shows the mm registers apart from the x87
; stack (which they alias on the processor). Results go to `out` (or `sep` for the last one).
bits 32

section .data
align 8
out:        times 1024 db 0
sep:        times 256 db 0
pattern:    dq 0x0123456789ABCDEF, 0xFEDCBA9876543210
mm_init:    dq 0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444
            dq 0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x8888888888888888
arg_a:      dq 0x7FFF8000FFFF0001
arg_b:      dq 0x00018000FFFF7FFF
arg_count:  dq 3
arg_x:      dd 0x89ABCDEF
two:        dq 2.0
ints:       dd 8, 7, 6, 5, 4, 3, 2, 1
cw_up:      dw 0x0B7F                ; rounding up, double precision
global out
global sep

section .text
global _start
_start:
    call mmx_binary
    call mmx_shifts
    call mmx_moves
    call mmx_masked_store
    call mmx_x87_separate
    call mmx_not_guest
    ret

; One two-operand operation: slot k holds op(a, [b]) then op(a, b in a register).
%macro BIN 2
    movq mm0, [esp+4]
    %1 mm0, [esp+12]
    movq [out+%2*16], mm0
    movq mm3, [esp+4]
    movq mm6, [esp+12]
    %1 mm3, mm6
    movq [out+%2*16+8], mm3
%endmacro

; The operation with its destination as its source, on a: slot k of the same-register area.
%macro SAME 2
    movq mm7, [esp+4]
    %1 mm7, mm7
    movq [out+768+%2*8], mm7
%endmacro

; [esp+4] a (m64), [esp+12] b (m64): out[16k] the memory form, out[16k+8] the register form.
global mmx_binary
mmx_binary:
    BIN paddb, 0
    BIN paddw, 1
    BIN paddd, 2
    BIN paddsb, 3
    BIN paddsw, 4
    BIN paddusb, 5
    BIN paddusw, 6
    BIN psubb, 7
    BIN psubw, 8
    BIN psubd, 9
    BIN psubsb, 10
    BIN psubsw, 11
    BIN psubusb, 12
    BIN psubusw, 13
    BIN pmullw, 14
    BIN pmulhw, 15
    BIN pmulhuw, 16
    BIN pmaddwd, 17
    BIN pcmpeqb, 18
    BIN pcmpeqw, 19
    BIN pcmpeqd, 20
    BIN pcmpgtb, 21
    BIN pcmpgtw, 22
    BIN pcmpgtd, 23
    BIN pand, 24
    BIN pandn, 25
    BIN por, 26
    BIN pxor, 27
    BIN packsswb, 28
    BIN packssdw, 29
    BIN packuswb, 30
    BIN punpcklbw, 31
    BIN punpcklwd, 32
    BIN punpckldq, 33
    BIN punpckhbw, 34
    BIN punpckhwd, 35
    BIN punpckhdq, 36
    BIN pavgb, 37
    BIN pavgw, 38
    BIN pminub, 39
    BIN pmaxub, 40
    BIN pminsw, 41
    BIN pmaxsw, 42
    BIN psadbw, 43
    SAME pxor, 0
    SAME pcmpeqb, 1
    SAME psubb, 2
    SAME pandn, 3
    SAME paddw, 4
    SAME psadbw, 5
    SAME punpckhbw, 6
    SAME packsswb, 7
    SAME pmaddwd, 8
    SAME pcmpgtw, 9
    emms
    ret

; A shift by a register count and by an m64 count: out[16k] and out[16k+8].
%macro SHC 2
    movq mm1, [esp+4]
    movq mm2, [esp+12]
    %1 mm1, mm2
    movq [out+%2*16], mm1
    movq mm4, [esp+4]
    %1 mm4, [esp+12]
    movq [out+%2*16+8], mm4
%endmacro

; A shift by an immediate count, slot k of the immediate area.
%macro SHI 3
    movq mm5, [esp+4]
    %1 mm5, %2
    movq [out+128+(%3)*8], mm5
%endmacro

; Every immediate count worth a look for one shift: slots base to base+8.
%macro SHIALL 2
    SHI %1, 0, %2
    SHI %1, 1, %2+1
    SHI %1, 15, %2+2
    SHI %1, 16, %2+3
    SHI %1, 31, %2+4
    SHI %1, 32, %2+5
    SHI %1, 63, %2+6
    SHI %1, 64, %2+7
    SHI %1, 255, %2+8
%endmacro

; [esp+4] a (m64), [esp+12] count (m64): the eight shifts by the count, then by immediates.
global mmx_shifts
mmx_shifts:
    SHC psllw, 0
    SHC pslld, 1
    SHC psllq, 2
    SHC psrlw, 3
    SHC psrld, 4
    SHC psrlq, 5
    SHC psraw, 6
    SHC psrad, 7
    SHIALL psllw, 0
    SHIALL pslld, 9
    SHIALL psllq, 18
    SHIALL psrlw, 27
    SHIALL psrld, 36
    SHIALL psrlq, 45
    SHIALL psraw, 54
    SHIALL psrad, 63
    emms
    ret

; [esp+4] a (m64), [esp+12] b (m64), [esp+20] x (m32): movd and movq in every form, movntq,
; pshufw, pextrw, pinsrw and pmovmskb; some results in registers.
global mmx_moves
mmx_moves:
    movq mm0, [esp+4]
    movd mm0, [esp+20]           ; zero-extended over a's high half
    movq [out+0], mm0
    mov eax, [esp+20]
    movq mm1, [esp+12]
    movd mm1, eax
    movq [out+8], mm1
    movq mm2, [esp+4]
    mov ebx, 0xFFFFFFFF
    movd ebx, mm2                ; the low dword
    movd [out+16], mm2
    movq mm3, mm2
    movq [out+24], mm3
    movntq [out+32], mm2
    pshufw mm4, mm2, 0x1B        ; words reversed
    movq [out+40], mm4
    pshufw mm4, [esp+12], 0x44
    movq [out+48], mm4
    pshufw mm2, mm2, 0xE4        ; in place: unchanged
    movq [out+56], mm2
    pshufw mm5, [esp+4], 0x00
    movq [out+64], mm5
    mov ecx, 0xFFFFFFFF
    pextrw ecx, mm2, 0
    mov [out+72], ecx
    pextrw ecx, mm2, 3
    mov [out+76], ecx
    pextrw edx, mm2, 5           ; index 5 selects word 1
    mov [out+80], edx
    movq mm6, [esp+12]
    pinsrw mm6, eax, 2
    movq [out+88], mm6
    pinsrw mm6, [esp+4], 7       ; index 7 selects word 3; the m16 at a
    movq [out+96], mm6
    pinsrw mm6, eax, 0
    movq [out+104], mm6
    movq mm7, [fs:0]             ; through the thread block's base
    movq [out+112], mm7
    pmovmskb esi, mm2
    movq mm7, [esp+12]
    pmovmskb edi, mm7
    mov eax, [esp+20]
    emms
    ret

; [esp+4] data (m64), [esp+12] mask (m64): out[0..31] filled with 0xEE, then maskmovq of data
; to out+8 under the mask, then again to out+20 (crossing into the next quadword).
global mmx_masked_store
mmx_masked_store:
    push edi
    mov eax, 0xEEEEEEEE
    mov edi, out
    mov ecx, 8
    rep stosd
    movq mm0, [esp+8]
    movq mm1, [esp+16]
    mov edi, out+8
    maskmovq mm0, mm1
    mov edi, out+20
    maskmovq mm0, mm1
    pop edi
    emms
    ret

; The mm registers and the x87 stack as separate state (translated runs only: on the processor
; they are one). Eight values fill the x87 stack, the top moves to 1 and a compare sets C0:
; sep[0] the status word then, sep[2] it again and sep[4] the control word after every MMX
; routine above, sep[8..71] the eight registers from the top down. Then x87 work on loaded mm
; registers: sep[80..143] mm0 to mm7 after it, sep[144] the status word after its first part,
; sep[148] an integer store, sep[152] a double store.
global mmx_x87_separate
mmx_x87_separate:
    fninit
    fldcw [cw_up]
    fild dword [ints+0]
    fild dword [ints+4]
    fild dword [ints+8]
    fild dword [ints+12]
    fild dword [ints+16]
    fild dword [ints+20]
    fild dword [ints+24]
    fild dword [ints+28]          ; ST(0) 1 ... ST(7) 8, top 0
    fcom st1                      ; less: C0
    fincstp
    fnstsw [sep+0]
    push dword [arg_b+4]
    push dword [arg_b]
    push dword [arg_a+4]
    push dword [arg_a]
    call mmx_binary
    add esp, 16
    push dword [arg_count+4]
    push dword [arg_count]
    push dword [arg_a+4]
    push dword [arg_a]
    call mmx_shifts
    add esp, 16
    push dword [arg_x]
    push dword [arg_b+4]
    push dword [arg_b]
    push dword [arg_a+4]
    push dword [arg_a]
    call mmx_moves
    add esp, 20
    push dword [arg_b+4]
    push dword [arg_b]
    push dword [arg_a+4]
    push dword [arg_a]
    call mmx_masked_store
    add esp, 16
    fnstsw [sep+2]
    fnstcw [sep+4]
    fdecstp
    fstp qword [sep+8]
    fstp qword [sep+16]
    fstp qword [sep+24]
    fstp qword [sep+32]
    fstp qword [sep+40]
    fstp qword [sep+48]
    fstp qword [sep+56]
    fstp qword [sep+64]
    movq mm0, [mm_init]
    movq mm1, [mm_init+8]
    movq mm2, [mm_init+16]
    movq mm3, [mm_init+24]
    movq mm4, [mm_init+32]
    movq mm5, [mm_init+40]
    movq mm6, [mm_init+48]
    movq mm7, [mm_init+56]
    fninit
    fld1
    fld qword [two]
    fmul st0, st1
    fxch
    fldpi
    fld qword [two]
    fsqrt
    fadd st0, st1
    fldz
    fchs
    fcomp st1
    fistp dword [sep+148]
    fst qword [sep+152]
    fstp st0
    fstp st0
    fnstsw [sep+144]
    fild dword [ints+8]
    fidiv dword [ints+4]
    fdivr st0, st1
    frndint
    fxam
    fabs
    fsubr qword [two]
    fstp tword [sep+160]
    fld tword [sep+160]
    fucompp
    fnstcw [sep+170]
    fldcw [sep+170]
    fld1
    fstp st0
    movq [sep+80], mm0
    movq [sep+88], mm1
    movq [sep+96], mm2
    movq [sep+104], mm3
    movq [sep+112], mm4
    movq [sep+120], mm5
    movq [sep+128], mm6
    movq [sep+136], mm7
    emms
    ret

; An SSE2 form on mm registers, which the guest processor does not have: reported, not run.
global mmx_not_guest
mmx_not_guest:
    movq mm0, [pattern]
    paddq mm0, [pattern+8]
    movq [out+0], mm0
    emms
    ret
