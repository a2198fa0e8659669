; The run-time helpers the real-code corpus programs call: the block copy and fill, and for the
; 32-bit Windows target the 64-bit division helpers (stdcall, 16 bytes of arguments), the stack
; probe and the floating-point marker that compiler family's objects refer to. Assembled twice:
; with WINDOWS_NAMES for the Windows target's objects (C names with a leading underscore),
; without it for the ELF targets.
bits 32
section .text

%ifdef WINDOWS_NAMES
  %define memcpy_name _memcpy
  %define memset_name _memset
%else
  %define memcpy_name memcpy
  %define memset_name memset
%endif

%ifdef PART_memcpy
global memcpy_name
memcpy_name:
    push esi
    push edi
    mov edi, [esp + 12]
    mov esi, [esp + 16]
    mov ecx, [esp + 20]
    mov eax, edi
    cld
    rep movsb
    pop edi
    pop esi
    ret
%endif

%ifdef PART_memset
global memset_name
memset_name:
    push edi
    mov edi, [esp + 8]
    mov eax, [esp + 12]
    mov ecx, [esp + 16]
    mov edx, edi
    cld
    rep stosb
    mov eax, edx
    pop edi
    ret
%endif

%ifdef PART_udivmod
global udivmod64, make_positive

; Unsigned 64-bit division: EDX:EAX / ECX:EBX, the quotient in EDX:EAX and the remainder in
; EDI:ESI, one bit a step. EBP is kept.
udivmod64:
    push ebp
    xor esi, esi
    xor edi, edi
    mov ebp, 64
udiv_step:
    shl eax, 1
    rcl edx, 1
    rcl esi, 1
    rcl edi, 1
    jc udiv_subtract
    cmp edi, ecx
    jb udiv_next
    ja udiv_subtract
    cmp esi, ebx
    jb udiv_next
udiv_subtract:
    sub esi, ebx
    sbb edi, ecx
    or eax, 1
udiv_next:
    dec ebp
    jnz udiv_step
    pop ebp
    ret

; EDX:EAX and ECX:EBX replaced by their magnitudes.
make_positive:
    test edx, edx
    jns dividend_positive
    neg edx
    neg eax
    sbb edx, 0
dividend_positive:
    test ecx, ecx
    jns divisor_positive
    neg ecx
    neg ebx
    sbb ecx, 0
divisor_positive:
    ret
%endif

; A division helper's start: the callee-saved registers kept, the dividend loaded into EDX:EAX,
; the divisor into ECX:EBX. Its end: the registers restored, the 16 bytes of arguments removed.
%macro division_entry 0
    push ebx
    push esi
    push edi
    push ebp
    mov eax, [esp + 20]
    mov edx, [esp + 24]
    mov ebx, [esp + 28]
    mov ecx, [esp + 32]
%endmacro
%macro division_exit 0
    pop ebp
    pop edi
    pop esi
    pop ebx
    ret 16
%endmacro
; EDX:EAX negated when EBP is negative (%1: a label of the helper's own).
%macro negate_if_ebp_negative 1
    test ebp, ebp
    jns %1
    neg edx
    neg eax
    sbb edx, 0
%1:
%endmacro

%ifdef PART_aulldiv
global __aulldiv
extern udivmod64
__aulldiv:
    division_entry
    call udivmod64
    division_exit
%endif

; Signed division and remainder: both operands made positive, the quotient negated when their
; signs differ, the remainder when the dividend is negative (truncation toward zero).
%ifdef PART_alldiv
global __alldiv
extern udivmod64, make_positive
__alldiv:
    division_entry
    mov ebp, edx
    xor ebp, ecx
    call make_positive
    call udivmod64
    negate_if_ebp_negative alldiv_done
    division_exit
%endif

%ifdef PART_allrem
global __allrem
extern udivmod64, make_positive
__allrem:
    division_entry
    mov ebp, edx
    call make_positive
    call udivmod64
    mov eax, esi
    mov edx, edi
    negate_if_ebp_negative allrem_done
    division_exit
%endif

; The stack probe: EAX bytes are taken from the caller's stack, each page touched from the top
; down; the probe returns with ESP lowered by EAX (the return address moved below the new area).
%ifdef PART_chkstk
global __chkstk
__chkstk:
    push ecx
    lea ecx, [esp + 8]
chkstk_page:
    cmp eax, 0x1000
    jb chkstk_last
    sub ecx, 0x1000
    test [ecx], eax
    sub eax, 0x1000
    jmp chkstk_page
chkstk_last:
    sub ecx, eax
    test [ecx], eax
    mov eax, esp
    mov esp, ecx
    mov ecx, [eax]
    push dword [eax + 4]
    ret
%endif

%ifdef PART_fltused
section .data
global __fltused
__fltused: dd 0
%endif

section .note.GNU-stack noalloc noexec nowrite progbits
