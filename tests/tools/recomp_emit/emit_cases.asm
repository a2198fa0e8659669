; Guest routines for the emission's own cases: indirect calls that resolve and that do not, the
; stack after a skipped call, jump tables whose entries change, division faults, fills at the
; top of the address space, lahf/sahf, a continuation reached through EBP, hooks and probes.
bits 32

section .data
align 4
fn_ptr:      dd target_fn
bad_ptr:     dd 0x00013579          ; inside the code range but no entry there
case_table:  dd sw.c0, sw.c1, sw.c2  ; writable: tests change entries
cont_ptr:    dd frame_user.cont
hook_ptr:    dd hooked_fn
pick_table:  dd target_fn2, pick_one, 0  ; two entries, then a null slot
global fn_ptr
global bad_ptr
global case_table

section .text
global _start
_start:
    call icall_hit
    call icall_miss_frame
    call icall_miss_cdecl
    call sw
    call div_zero
    call imul_pair
    call imul_wide
    call idiv_overflow
    call fill
    call flags_lahf
    call flags_sahf
    call frame_user
    call hooked_user
    call probed
    call target_fn2
    call lahf_no_producer
    call stale_user
    call ijump_miss
    call icall_hooked
    call icall_pick
    call plain_caller
    call frame_caller
    call relay_user
    mov ecx, 3
    call tree_calls
    ret

global target_fn
target_fn:                          ; stdcall, one argument: eax = arg * 3
    mov eax, [esp+4]
    lea eax, [eax+eax*2]
    ret 4

global target_fn2
target_fn2:
    mov eax, 77
    ret

global icall_hit
icall_hit:
    push 5
    call [fn_ptr]
    add eax, 1
    ret

; A miss inside a frame with saved registers and locals: the stack goes back to just before the
; call's own argument pushes, so the locals survive and edi records ESP after the skipped call.
global icall_miss_frame
icall_miss_frame:
    push ebx
    push ebp
    mov ebp, esp
    push 0x1111                     ; local [ebp-4]
    push 0x2222                     ; local [ebp-8]
    mov ebx, esp
    push 1
    push 2
    call [bad_ptr]
    mov edi, esp
    sub edi, ebx                    ; 0: back where the argument pushes began
    mov ecx, [ebp-4]
    mov edx, [ebp-8]
    mov esp, ebp
    pop ebp
    pop ebx
    ret

; A cdecl miss: the caller's add esp, 8 removes the arguments, so the snapshot is taken before the
; return-address push.
global icall_miss_cdecl
icall_miss_cdecl:
    mov esi, esp
    push 1
    push 2
    call [bad_ptr]
    add esp, 8
    sub esi, esp                    ; 0: balanced
    ret

global sw
sw:
    mov eax, [esp+4]
    cmp eax, 2
    ja .def
    jmp [case_table + eax*4]
.c0:
    mov eax, 10
    ret 4
.c1:
    mov eax, 11
    ret 4
.c2:
    mov eax, 12
    ret 4
.def:
    mov eax, -1
    ret 4

global div_zero
div_zero:                           ; divides by ecx twice
    mov eax, 100
    xor edx, edx
    div ecx
    mov eax, 200
    xor edx, edx
    div ecx
    ret

global imul_pair                    ; ecx *= edx, then si = di * -3; CF and OF of each in al, ah, dl, dh
imul_pair:                          ; (the other flags of a multiply are undefined)
    imul ecx, edx
    setc al
    jno .a
    or ah, 1
.a:
    imul si, di, -3
    setc dl
    jno .b
    or dh, 1
.b:
    xor ebx, ebx
    ret

global imul_wide                    ; ecx = esi * 0x10001; CF and OF in al and ah
imul_wide:
    imul ecx, esi, 0x10001
    setc al
    jno .a
    or ah, 1
.a:
    xor ebx, ebx
    ret

global idiv_overflow
idiv_overflow:
    mov eax, 0x80000000
    cdq
    mov ecx, -1
    idiv ecx
    ret

global fill                         ; rep stosb of ecx bytes of al at edi
fill:
    cld
    rep stosb
    ret

global flags_lahf
flags_lahf:
    cmp eax, ebx
    lahf
    movzx eax, ah
    ret

global flags_sahf
flags_sahf:
    mov ah, bl
    sahf
    setz cl
    setc ch
    setp dl
    sets dh
    ret

; A frame whose locals a continuation reads: reached through an indirect jump that hands EBP on.
global frame_user
frame_user:
    push ebp
    mov ebp, esp
    push 0x5151
    jmp [cont_ptr]
.cont:
    mov eax, [ebp-4]
    mov esp, ebp
    pop ebp
    ret

global hooked_fn
hooked_fn:                          ; replaced by a hook that calls this translation
    mov eax, [esp+4]
    add eax, 1000
    ret 4

global hooked_user
hooked_user:
    push 7
    call hooked_fn
    ret

global probed
probed:                             ; its probe writes EAX before the first instruction reads it
    add eax, 3
    ret

global lahf_no_producer             ; no integer producer: AH from the last x87 compare
lahf_no_producer:
    lahf
    movzx eax, ah
    ret

; A function that never assigns EBP calls a callee that opens a frame, then one that reads its
; incoming EBP: the second must see this function's EBP, not the first callee's frame.
global stale_user
stale_user:
    call frame_opener
    call ebp_reader
    ret

frame_opener:
    push ebp
    mov ebp, esp
    push 1
    call ebp_reader
    mov esp, ebp
    pop ebp
    ret

ebp_reader:
    mov eax, ebp
    ret

; Indirect calls through slots whose image values are entries: a hooked one, and a table.
global icall_hooked
icall_hooked:
    push 9
    call [hook_ptr]
    ret

global icall_pick
icall_pick:
    mov edx, [esp+4]
    call [pick_table + edx*4]
    ret 4

pick_one:
    mov eax, 88
    ret

; EBP handed to callees: not by a function that never assigns it to a callee that cannot see it;
; always after the function assigned it; and to a callee that passes it on to one that reads it.
global plain_caller
plain_caller:
    call target_fn2
    add eax, 1
    ret

global frame_caller
frame_caller:
    push ebp
    mov ebp, esp
    call target_fn2
    pop ebp
    ret

global relay_user
relay_user:
    call frame_opener
    call relay
    ret

relay:
    call ebp_reader
    ret

global ijump_miss                   ; an indirect jump nobody resolves: returns as from a call
ijump_miss:
    mov eax, 5
    jmp [bad_ptr]

global tree_calls
tree_calls:                         ; eax = nodes of a full binary tree of depth ecx: stack reads after each call
    test ecx, ecx
    jz .leaf
    dec ecx
    push ecx
    call tree_calls
    mov ecx, [esp]
    push eax
    call tree_calls
    pop edx
    pop ecx
    lea eax, [eax+edx+1]
    inc ecx
    ret
.leaf:
    mov eax, 1
    ret
