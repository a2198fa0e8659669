; Guest routines for the x87 translations: arithmetic in every operand form, conversions and
; integer stores under each rounding control, constants, compares through the status word, fxam,
; the register stack and the extended-real loads, the transcendental and scaling operations, packed
; BCD, truncating stores, and the environment and state saves. Results go to `out`; the tests dump
; it.
bits 32

; The condition bits and the stack top (C3, top, C2, C1, C0) as a word at out+%1.
%macro status_to 1
    fnstsw ax
    and ax, 0x7F00
    mov [out+%1], ax
%endmacro

; Clears the instruction and operand pointers of an environment at out (the translation keeps
; none, the processor's differ by where the code lies).
%macro clear_pointers 0
    mov dword [out+12], 0
    mov dword [out+16], 0
    mov dword [out+20], 0
    mov word [out+24], 0
%endmacro

section .data
align 8
out:        times 256 db 0
save_cw:    dw 0
m16:        dw -7
m32:        dd 100000
f32:        dd 0x3FC00000           ; 1.5f
m80_one:    db 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F
m80_mtwo:   db 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0
m80_inf:    db 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F
m80_nan:    db 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF
m80_tiny:   db 0x01, 0, 0, 0, 0, 0, 0, 0xC4, 0xD1, 0x3B  ; a double denormal: rounded once, up by the last bit
m80_huge:   db 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x7F        ; beyond the double range
bcd_digits: db 0x78, 0x56, 0x34, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x80  ; -123456789012345678
bcd_max:    db 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x00  ; 10^18 - 1: rounds to 10^18
bcd_small:  db 0x05, 0x43, 0, 0, 0, 0, 0, 0, 0, 0x00                      ; 4305
bcd_mzero:  db 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80                            ; -0
env_in:     dw 0x0E7F, 0, 0x4500 | (3 << 11), 0, 0xFFFF, 0                ; rounding toward zero, top 3, C3 C2 C0
            times 16 db 0
cw_masked:  dw 0x027F
cw_unmasked: dw 0x0360
qnan:       dq 0x7FF8000000000123
denormal:   dq 0x0000000000000007
huge:       dq 1.0e300
mhalf:      dq -2.5
global out
scratch:    times 128 db 0

section .text
global _start
_start:
    call x87_arith
    call x87_regforms
    call x87_convert
    call x87_constants
    call x87_compare
    call x87_examine_fn
    call x87_stack
    call x87_m80
    call x87_status_top
    call x87_flags
    call x87_m80_store
    call x87_control
    call x87_exact
    call x87_transcend
    call x87_bcd
    call x87_bcd_load
    call x87_env
    call x87_save_restore
    ret

; [esp+4] a, [esp+12] b (m64), [esp+20] control word: each operation's m64 result in out.
global x87_arith
x87_arith:
    fnstcw [save_cw]
    fldcw [esp+20]
    fld qword [esp+4]
    fadd qword [esp+12]
    fstp qword [out+0]
    fld qword [esp+4]
    fsub qword [esp+12]
    fstp qword [out+8]
    fld qword [esp+4]
    fsubr qword [esp+12]
    fstp qword [out+16]
    fld qword [esp+4]
    fmul qword [esp+12]
    fstp qword [out+24]
    fld qword [esp+4]
    fdiv qword [esp+12]
    fstp qword [out+32]
    fld qword [esp+4]
    fdivr qword [esp+12]
    fstp qword [out+40]
    fld qword [esp+4]
    fsqrt
    fstp qword [out+48]
    fld qword [esp+4]
    fmul dword [f32]
    fstp qword [out+56]
    fld qword [esp+4]
    fidiv dword [m32]
    fstp qword [out+64]
    fld qword [esp+4]
    fisubr word [m16]
    fstp qword [out+72]
    fld qword [esp+4]
    fiadd word [m16]
    fimul dword [m32]
    fstp qword [out+80]
    fld qword [esp+4]
    fdivr dword [f32]
    fstp qword [out+88]
    fldcw [save_cw]
    ret

; Register forms with ST(0) = a and ST(1) = b, same arguments.
global x87_regforms
x87_regforms:
    fnstcw [save_cw]
    fldcw [esp+20]
    fld qword [esp+12]
    fld qword [esp+4]
    fsub st0, st1                ; a - b
    fstp qword [out+0]
    fld qword [esp+4]
    fsub st1, st0                ; ST(1) := b - a
    fdivr st0, st1               ; (b - a) / a
    fstp qword [out+8]
    fstp qword [out+16]
    fld qword [esp+12]
    fld qword [esp+4]
    fsubp st1, st0               ; b - a, popped
    fstp qword [out+24]
    fld qword [esp+12]
    fld qword [esp+4]
    fsubrp st1, st0
    fstp qword [out+32]
    fld qword [esp+12]
    fld qword [esp+4]
    fdivp st1, st0
    fstp qword [out+40]
    fld qword [esp+12]
    fld qword [esp+4]
    fdivrp st1, st0
    fstp qword [out+48]
    fld qword [esp+12]
    fld qword [esp+4]
    faddp st1, st0
    fstp qword [out+56]
    fld qword [esp+12]
    fld qword [esp+4]
    fmulp st1, st0
    fstp qword [out+64]
    fld qword [esp+12]
    fld qword [esp+4]
    fdiv st1, st0                ; ST(1) := b / a
    fmul st0, st1
    fadd st1, st0
    fstp qword [out+72]
    fstp qword [out+80]
    fldcw [save_cw]
    ret

; [esp+4] x (m64), [esp+12] control word: frndint and the integer stores under its rounding,
; the m32 store, and integer loads back.
global x87_convert
x87_convert:
    fnstcw [save_cw]
    fldcw [esp+12]
    fld qword [esp+4]
    frndint
    fstp qword [out+0]
    fld qword [esp+4]
    fistp dword [out+8]
    fld qword [esp+4]
    fistp qword [out+12]
    fld qword [esp+4]
    fist word [out+20]
    fist dword [out+24]
    fistp word [out+28]
    fild word [out+20]
    fild dword [out+24]
    fild qword [out+12]
    fstp qword [out+32]
    fstp qword [out+40]
    fstp qword [out+48]
    fld qword [esp+4]
    fst qword [out+56]
    fstp dword [out+64]
    fldcw [save_cw]
    ret

; The constants, as m64 and m32.
global x87_constants
x87_constants:
    fld1
    fldz
    fldpi
    fldl2e
    fldln2
    fldlg2
    fstp qword [out+0]
    fstp qword [out+8]
    fstp qword [out+16]
    fst dword [out+24]
    fstp qword [out+28]
    fstp qword [out+36]
    fstp qword [out+44]
    ret

; [esp+4] a, [esp+12] b (m64): each compare's condition bits and stack top (fnstsw ax, masked
; to C3, the top, C2, C1 and C0), as words in out.
global x87_compare
x87_compare:
    fld qword [esp+12]
    fld qword [esp+4]
    fcom st1
    status_to 0
    fucom st1
    status_to 2
    fcom qword [esp+12]
    status_to 4
    fcom dword [f32]
    status_to 6
    ficom word [m16]
    status_to 8
    ftst
    status_to 10
    fld st0
    fcomp st2                    ; pops the copy
    status_to 12
    fld st0
    fcomp qword [esp+12]
    status_to 14
    fld st0
    ficomp dword [m32]
    status_to 16
    fld st0
    fcomp dword [f32]
    status_to 18
    fcompp                       ; a with b, both popped
    status_to 20
    fld qword [esp+12]
    fld qword [esp+4]
    fucompp
    mov eax, 0xABCD0000
    fnstsw ax
    and eax, 0xFFFF7F00          ; the high half kept
    mov [out+24], eax
    ret

; [esp+4] x (m64): fxam's condition bits, fchs and fabs of x.
global x87_examine_fn
x87_examine_fn:
    fld qword [esp+4]
    fxam
    fnstsw ax
    and ax, 0x4700
    mov [out+0], ax
    fld st0
    fchs
    fstp qword [out+8]
    fabs
    fstp qword [out+16]
    ret

; The register stack: fld ST(i), fst/fstp ST(i), fxch, eight pushes bringing the top back.
global x87_stack
x87_stack:
    fld1                         ; 1
    fld st0                      ; 1 1
    fadd st0, st1                ; 2 1
    fld st0
    fadd st0, st2                ; 3 2 1
    fxch st2                     ; 1 2 3
    fxch                         ; 2 1 3
    fst st2                      ; 2 1 2
    fstp qword [out+0]           ; 1 2
    fstp st1                     ; 1
    fstp qword [out+8]
    fldz
    fld1
    fldz
    fld1
    fldz
    fld1
    fldpi
    fld1                         ; eight values: the top is back where it started
    fnstsw ax
    and ax, 0x3800
    mov [out+16], ax
    fstp qword [out+24]
    fstp qword [out+32]
    fstp st0
    fstp st0
    fstp st0
    fstp st0
    fstp st0
    fstp st0
    fnstsw ax
    and ax, 0x3800
    mov [out+18], ax
    ret

; The extended-real loads.
global x87_m80
x87_m80:
    fld tword [m80_one]
    fstp qword [out+0]
    fld tword [m80_mtwo]
    fstp qword [out+8]
    fld tword [m80_inf]
    fstp qword [out+16]
    fld tword [m80_nan]
    fstp qword [out+24]
    fld tword [m80_tiny]
    fstp qword [out+32]
    fld tword [m80_huge]
    fstp qword [out+40]
    ret

; Two values left on the stack and the top they leave (the caller pops them).
global x87_status_top
x87_status_top:
    fld qword [esp+4]
    fld1
    fxch
    fnstsw ax
    and eax, 0x3800
    ret

; [esp+4] a, [esp+12] b (m64): fcomi/fucomi into EFLAGS read by setcc, and fcmov on them.
global x87_flags
x87_flags:
    fld qword [esp+12]
    fld qword [esp+4]
    fcomi st0, st1
    setb byte [out+0]
    setz byte [out+1]
    setp byte [out+2]
    seta byte [out+3]
    fucomi st0, st1
    setbe byte [out+4]
    fldz
    fld1                         ; 1 0 a b
    fcomi st0, st2               ; 1 against a
    fcmovb st0, st1              ; 0 when 1 < a
    fstp qword [out+8]
    fld1
    fcomi st0, st2
    fcmovnbe st0, st1            ; 0 when 1 > a
    fstp qword [out+16]
    fld1
    fcomi st0, st2
    fcmove st0, st1
    fstp qword [out+24]
    fld1
    fcomi st0, st2
    fcmovu st0, st1
    fstp qword [out+32]
    fld1
    fcomi st0, st2
    fcmovnu st0, st1
    fstp qword [out+40]
    fld1
    fcomi st0, st2
    fcmovne st0, st1
    fstp qword [out+48]
    fld1
    fcomi st0, st2
    fcmovnb st0, st1
    fstp qword [out+56]
    fld1
    fcomi st0, st2
    fcmovbe st0, st1
    fstp qword [out+64]
    fstp st0                     ; a b
    fucomip st0, st1             ; b
    seta byte [out+72]
    fcomip st0, st0              ; empty
    setz byte [out+73]
    fnstsw ax
    and eax, 0x3800
    ret

; [esp+4] x (m64) stored as an extended real, then loaded back.
global x87_m80_store
x87_m80_store:
    fld qword [esp+4]
    fstp tword [out+0]
    fld tword [out+0]
    fstp qword [out+16]
    ret

; fninit, fincstp/fdecstp, ffree and fnclex: the control word, the top and the condition bits.
global x87_control
x87_control:
    fnstcw [save_cw]
    fld1
    fldz
    fcom st1                     ; C0
    fninit
    fnstcw [out+0]
    fnstsw [out+2]
    fld1
    fincstp
    fincstp
    fnstsw ax
    and ax, 0x3800
    mov [out+4], ax
    fdecstp
    fdecstp                      ; 1.0 back in ST(0)
    ffree st1
    fnclex
    fstp qword [out+8]
    fldcw [save_cw]
    ret

; [esp+4] x, [esp+12] y (m64): fscale of x by y, fxtract of x, fprem and fprem1 of x by y with
; their condition bits and stack top; ffreep.
global x87_exact
x87_exact:
    fld qword [esp+12]
    fld qword [esp+4]
    fscale
    fstp qword [out+0]
    fstp st0
    fld qword [esp+4]
    fxtract                      ; significand, exponent
    fstp qword [out+8]
    fstp qword [out+16]
    fld1
    fldz
    fcompp                       ; C0, which an invalid remainder keeps
    fld qword [esp+12]
    fld qword [esp+4]
    fprem
    status_to 24
    fstp qword [out+32]
    fld qword [esp+4]
    fprem1
    status_to 40
    fstp qword [out+48]
    fstp st0
    ffreep st0                   ; ffree, then pop: the top one below its start
    fnstsw ax
    and ax, 0x3800
    mov [out+56], ax
    fdecstp
    ret

; [esp+4] x, [esp+12] y (m64): the transcendental operations, each result in out; then whether
; they keep the condition bits (fptan clears C2).
global x87_transcend
x87_transcend:
    fld qword [esp+4]
    fsin
    fstp qword [out+0]
    fld qword [esp+4]
    fcos
    fstp qword [out+8]
    fld qword [esp+4]
    fsincos                      ; cos, sin
    fstp qword [out+16]
    fstp qword [out+24]
    fld qword [esp+4]
    fptan                        ; 1.0, tan
    fstp qword [out+32]
    fstp qword [out+40]
    fld qword [esp+12]
    fld qword [esp+4]
    fpatan                       ; atan2(y, x)
    fstp qword [out+48]
    fld qword [esp+12]
    fld qword [esp+4]
    fyl2x                        ; y log2(x)
    fstp qword [out+56]
    fld qword [esp+12]
    fld qword [esp+4]
    fyl2xp1                      ; y log2(1 + x)
    fstp qword [out+64]
    fld qword [esp+4]
    f2xm1
    fstp qword [out+72]
    fld qword [qnan]
    ftst                         ; unordered: C3 C2 C0
    fsin
    fcos
    fsincos
    status_to 80
    fptan
    status_to 82
    fstp st0
    fstp st0
    fstp st0
    ret

; [esp+4] x (m64), [esp+12] control word: fbstp under its rounding; fisttp in the three widths.
global x87_bcd
x87_bcd:
    fnstcw [save_cw]
    fldcw [esp+12]
    fld qword [esp+4]
    fbstp [out+0]
    fld qword [esp+4]
    fisttp word [out+10]
    fld qword [esp+4]
    fisttp dword [out+12]
    fld qword [esp+4]
    fisttp qword [out+16]
    fldcw [save_cw]
    ret

; fbld of packed BCD constants.
global x87_bcd_load
x87_bcd_load:
    fbld [bcd_digits]
    fstp qword [out+0]
    fbld [bcd_max]
    fstp qword [out+8]
    fbld [bcd_small]
    fstp qword [out+16]
    fbld [bcd_mzero]
    fstp qword [out+24]
    ret

; Eight registers of every class with the condition bits of a compare: fnstenv, fldenv of a prepared environment, and the exception
; masks fnstenv sets.
global x87_env
x87_env:
    fnstcw [save_cw]
    fninit
    fldcw [cw_masked]
    fldz
    fld1
    fld qword [qnan]
    fld qword [denormal]
    fld qword [huge]
    fld qword [mhalf]
    fld1
    fchs
    fld dword [f32]              ; eight loaded: 1.5 -1 -2.5 huge denormal qnan 1 0
    fcom st3                     ; less: C0
    fnclex
    fnstenv [out+0]
    clear_pointers
    fldenv [env_in]
    fnstcw [out+28]
    fnstsw [out+30]
    fldcw [cw_unmasked]
    fnstenv [scratch]
    fnstcw [out+32]
    fninit
    fldcw [save_cw]
    ret

; fnsave of eight registers (the image, then what its fninit leaves), then frstor of that image
; with ST(0) replaced and the top moved, read back in stack order. Values loaded from memory
; only: the processor's own constants carry more bits than a double.
global x87_save_restore
x87_save_restore:
    fnstcw [save_cw]
    fninit
    fldcw [cw_masked]
    fld qword [huge]
    fld qword [denormal]
    fldz
    fchs
    fld qword [qnan]
    fld dword [f32]
    fld qword [mhalf]
    fld1
    fldz
    fcom st1                     ; C0
    fnclex
    fnsave [out+0]
    clear_pointers
    fnstcw [out+108]
    fnstsw [out+110]
    mov eax, [out+28+70]         ; ST(7) into the ST(0) slot
    mov [out+28], eax
    mov eax, [out+28+74]
    mov [out+32], eax
    mov ax, [out+28+78]
    mov [out+36], ax
    mov word [out+4], 0x4000 | (5 << 11)
    frstor [out+0]
    fnstsw [out+112]
    fnstcw [out+114]
    fstp qword [out+116]
    fstp qword [out+124]
    fstp qword [out+132]
    fstp qword [out+140]
    fstp qword [out+148]
    fstp qword [out+156]
    fstp qword [out+164]
    fstp qword [out+172]
    fnstsw [out+180]
    fldcw [save_cw]
    ret
