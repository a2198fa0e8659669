; Guest idioms in exact instruction sequences: partial registers, flag edges, the EBP protocol,
; frame routines with a structured-exception scope table, jump tables, kernel imports, untranslated
; instructions, string instructions, and the control-flow shapes the analysis must recognise.
bits 32

section .data
align 4
kernel_thunk:                       ; kernel import table: ordinals with the top bit set, then 0
imp_HalReturnToFirmware: dd 0x80000000 | 49
imp_NtClose:             dd 0x80000000 | 187
imp_KeQueryPerformanceCounter: dd 0x80000000 | 126
                         dd 0
global kernel_thunk
callback_slot: dd 0
scratch: times 64 db 0
global scratch

section .rdata
align 4
method_table: dd method_get, method_set     ; only reached through this table
global method_table
switch_table: dd switch_fn.case0, switch_fn.case1, switch_fn.case2, switch_fn.case3, switch_fn.case4
scope_table:  dd 0xFFFFFFFF, seh_user.filter, seh_user.handler
text_abc: db "abc", 0
align 16
vec_a: dd 1.5, -2.0, 3.25, 100.0
vec_b: dd 2.0, 0.5, -1.0, 0.25
words_a: dw 0x7FFF, 1, -2, 300
words_b: dw 1, 0xFFFF, -3, 400
half: dq 2.5
three_halves: dq 1.5

section .text
global _start
_start:
    call partial_regs
    call flag_edges
    call ebp_frame
    call switch_fn
    call loop_fn
    call loop_entered_mid
    call cmp_fn
    call compare_from_outside
    call seh_user
    call import_calls
    call string_ops
    call untranslated_fn
    call port_io_fn
    call register_callback
    call stub_user
    call empty_fn
    call x87_ops
    call sse_ops
    call mmx_ops
    call read_tsc
    push text_abc
    call debug_print
    mov eax, [method_table]
    call eax
    push 0
    call [imp_HalReturnToFirmware]  ; does not return: nothing after it is code
    call never_called

never_called:
    mov eax, 0xDEAD
    ret

; ---- partial registers: views of EAX written and read back ----
global partial_regs
partial_regs:
    mov eax, 0x12345678
    mov al, 0xFF
    mov ah, 0x01
    add ax, 0x0010
    movsx ecx, al
    movzx edx, ah
    mov bl, al
    xchg bh, bl
    ret

; ---- flag edges: carry chains and consumers ----
global flag_edges
flag_edges:
    add eax, ebx
    adc ecx, edx
    sbb esi, edi
    setc dl
    cmp eax, ecx
    setl dh
    rcl ebx, 1
    neg ecx
    jnz .nz
    inc eax
.nz:
    ret

; ---- the EBP protocol: prologue, locals, a call, leave ----
global ebp_frame
ebp_frame:
    push ebp
    mov ebp, esp
    sub esp, 8
    mov [ebp-4], eax
    mov dword [ebp-8], 7
    call leaf
    add eax, [ebp-4]
    add eax, [ebp-8]
    leave
    ret

global leaf
leaf:
    mov eax, 1
.ret:
    ret

; ---- jump table with the guest's bound check ----
global switch_fn
switch_fn:
    mov eax, [esp+4]
    cmp eax, 4
    ja .default
    jmp [switch_table + eax*4]
.case0:
    mov eax, 100
    ret 4
.case1:
    mov eax, 101
    ret 4
.case2:
    mov eax, 102
    ret 4
.case3:
    mov eax, 103
    ret 4
.case4:
    mov eax, 104
    ret 4
.default:
    or eax, -1
    ret 4

; ---- a loop, and a jump into the middle of its body from another function ----
global loop_fn
loop_fn:
    xor eax, eax
    mov ecx, 10
.head:
    add eax, ecx
.mid:
    dec ecx
    jnz .head
    ret

global loop_entered_mid
loop_entered_mid:
    mov ecx, 5
    mov eax, 1000
    jmp loop_fn.mid

; ---- a conditional jump that another function jumps to with its own flags ----
global cmp_fn
cmp_fn:
    cmp eax, ebx
.consumer:
    jb .less
    mov eax, 1
    ret
.less:
    mov eax, -1
    ret

global compare_from_outside
compare_from_outside:
    cmp eax, 7
    jmp cmp_fn.consumer

; ---- frame routines and a structured-exception scope table ----
global seh_prolog
seh_prolog:                         ; opens its caller's frame: EBP changes and is not restored
    push except_handler
    mov eax, [fs:0]
    push eax
    mov eax, [esp+0x10]
    mov [esp+0x10], ebp
    lea ebp, [esp+0x10]
    sub esp, eax
    push ebx
    push esi
    push edi
    mov eax, [ebp-8]
    mov [ebp-0x18], esp
    push eax
    mov eax, [ebp-4]
    mov dword [ebp-4], -1
    mov [ebp-8], eax
    lea eax, [ebp-0x10]
    mov [fs:0], eax
    ret

global seh_epilog
seh_epilog:                         ; closes it: leave without a push of EBP of its own
    mov ecx, [ebp-0x10]
    mov [fs:0], ecx
    pop ecx
    pop edi
    pop esi
    pop ebx
    leave
    push ecx
    ret

except_handler:
    xor eax, eax
    ret

global seh_user
seh_user:
    push 8
    push scope_table
    call seh_prolog
    and dword [ebp-4], 0
    mov eax, [ebp+8]
    mov eax, [eax]
    or dword [ebp-4], -1
    jmp .done
.filter:
    mov eax, 1
    ret
.handler:
    mov esp, [ebp-0x18]
    or dword [ebp-4], -1
    xor eax, eax
.done:
    call seh_epilog
    ret 4

; ---- kernel imports: calls through the import table are indirect calls ----
global import_calls
import_calls:
    push dword [esp+4]
    call [imp_NtClose]
    call [imp_KeQueryPerformanceCounter]
    ret

; ---- string instructions ----
global string_ops
string_ops:
    push esi
    push edi
    cld
    mov esi, text_abc
    mov edi, scratch
    mov ecx, 1
    rep movsd
    mov edi, scratch + 8
    mov al, 0x5A
    mov ecx, 5
    rep stosb
    mov edi, text_abc
    xor eax, eax
    or ecx, -1
    repne scasb
    not ecx
    mov eax, ecx
    std
    mov esi, scratch + 3
    mov edi, scratch + 19
    mov ecx, 4
    rep movsb
    cld
    pop edi
    pop esi
    ret

; ---- untranslated instructions (pushfd and popfd also run natively) ----
global untranslated_fn
untranslated_fn:
    pushfd
    popfd
    mov eax, 5
    ret

global port_io_fn
port_io_fn:
    mov dx, 0x80C0
    in al, dx
    test al, 0x20
    cli
    sti
    ret

; ---- code addresses in immediates and data ----
global register_callback
register_callback:
    push callback_fn
    pop eax
    mov dword [callback_slot], callback_fn2
    ret

callback_fn:
    mov eax, 11
    ret

callback_fn2:
    mov eax, 12
    ret

method_get:
    mov eax, [ecx]
    ret

method_set:
    mov eax, [esp+4]
    mov [ecx], eax
    ret 4

; ---- a conditional jump to another function's lone ret becomes a ret stub ----
global stub_user
stub_user:
    test eax, eax
    jz leaf.ret
    call lone_ret
    mov eax, 2
    ret

lone_ret:
    ret

global empty_fn
empty_fn:
    nop
    jmp leaf

; ---- x87: arithmetic, a compare through fnstsw, an integer store under a rounding mode ----
; Results in scratch: +0 the rounded integer (round down), +4 the compare outcome, +8 a double.
global x87_ops
x87_ops:
    sub esp, 4
    fnstcw [esp]
    mov ax, [esp]
    or ax, 0x0400                ; round down
    mov [esp+2], ax
    fldcw [esp+2]
    fld qword [half]
    fadd qword [three_halves]    ; 4.0
    fld qword [three_halves]
    fchs                         ; -1.5
    fistp dword [scratch]        ; -2 when rounding down
    fcom qword [half]            ; 4.0 against 2.5
    fnstsw ax
    test ah, 0x41                ; C0 or C3: below or equal
    setz byte [scratch+4]        ; 1: above
    fstp qword [scratch+8]
    fldcw [esp]
    add esp, 4
    ret

; ---- SSE: packed arithmetic, a shuffle and conversions ----
global sse_ops
sse_ops:
    movaps xmm0, [vec_a]
    movaps xmm1, [vec_b]
    mulps xmm0, xmm1             ; 3, -1, -3.25, 25
    addps xmm0, xmm1             ; 5, -0.5, -4.25, 25.25
    shufps xmm0, xmm0, 0x1B      ; reversed
    movups [scratch], xmm0
    cvttss2si eax, xmm0          ; 25
    ret

; ---- MMX: saturating and wrapping word arithmetic, a pack ----
global mmx_ops
mmx_ops:
    movq mm0, [words_a]
    movq mm1, [words_b]
    paddsw mm0, mm1
    movq [scratch], mm0
    movq mm2, [words_a]
    paddw mm2, mm1
    movq [scratch+8], mm2
    packuswb mm2, mm0
    movq [scratch+16], mm2
    emms
    ret

; ---- the two instructions that become runtime calls ----
global read_tsc
read_tsc:                       ; a whole function of rdtsc and ret
    rdtsc
    ret

global debug_print
debug_print:                    ; a counted string on the stack, then the debug service
    push ebp
    mov ebp, esp
    sub esp, 8
    mov word [ebp-8], 3
    mov word [ebp-6], 4
    mov eax, [ebp+8]
    mov [ebp-4], eax
    lea ecx, [ebp-8]
    mov eax, 1
    int 0x2d
    leave
    ret 4
