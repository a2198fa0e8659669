; Guest routines in the shapes compilers emit: switches whose case address is loaded into a
; register before the jump (optimised and unoptimised, the index spilled to the frame and reloaded,
; gcc's unoptimised shift-and-add form), bound checks by cmp/ja, cmp/jae and sub/cmp, on a byte
; register or a byte of memory, code addresses taken with lea and mov, data words that point into
; the middle of instructions or into alignment padding, and a function entered only by a tail jump
; from the function laid out before it.
bits 32

section .rdata
align 4
reg_cases:    dd reg_switch.c0, reg_switch.c1, reg_switch.c2, reg_switch.c3
; The spilled switch's table, followed by more words that point into the same function: only the
; guest's bound check tells where the table ends.
spill_cases:  dd spill_switch.c0, spill_switch.c1, spill_switch.c2, spill_switch.c3, spill_switch.c4
spill_more:   dd spill_switch.c1, spill_switch.c2, spill_switch.c3
shift_cases:  dd shift_switch.c0, shift_switch.c1, shift_switch.c2
subcmp_cases: dd subcmp_switch.c3, subcmp_switch.c4, subcmp_switch.c5, subcmp_switch.c6
below_cases:  dd below_switch.c0, below_switch.c1, below_switch.c2, below_switch.c3
              dd below_switch.c0, below_switch.c1
element_cases: dd element_switch.c0, element_switch.c1, element_switch.c2
              dd element_switch.c0
byte_cases:   dd byte_switch.c0, byte_switch.c1, byte_switch.c2
              dd byte_switch.def
byte_add_cases: dd byte_add_switch.c0, byte_add_switch.c1, byte_add_switch.c2, byte_add_switch.c3
              dd byte_add_switch.c1
mem_byte_cases: dd mem_byte_switch.c0, mem_byte_switch.c1, mem_byte_switch.c2
              dd mem_byte_switch.c0
global reg_cases
global spill_cases
global spill_more
global shift_cases
global subcmp_cases
global below_cases
global element_cases
global byte_cases
global byte_add_cases
global mem_byte_cases

section .data
align 4
methods:      dd inside_fn, scan_fn
; Words that look like code addresses but point inside an instruction of inside_fn.
bogus_ptr:    dd inside_fn + 1
scratch:      dd 0, 0
; Numbers that happen to be addresses in the alignment padding after pad_fn and after_pad: inside
; gcc's seven-byte lea filler, at the one-byte nop after it, and inside a nine-byte nopw; and
; after_pad itself, a function whose only way in is this word.
padding_words: dd pad_fn.fill + 2, pad_fn.fill + 7, after_pad, after_pad.fill + 8
global methods
global bogus_ptr
global scratch
global padding_words

section .text
global _start
_start:
    push 2
    call reg_switch
    add esp, 4
    push 3
    call spill_switch
    add esp, 4
    push 1
    call shift_switch
    add esp, 4
    push 5
    call subcmp_switch
    add esp, 4
    push 0
    call below_switch
    add esp, 4
    push 0
    push scratch
    call element_switch
    add esp, 8
    call address_user
    push 4
    call byte_switch
    add esp, 4
    push 10
    call byte_add_switch
    add esp, 4
    push 4
    push scratch
    call mem_byte_switch
    add esp, 8
    push 3
    call pad_fn
    add esp, 4
    push 5
    call tail_first
    add esp, 4
    push 6
    call next_jump
    add esp, 4
    ret

; Optimised form: cmp/ja, then the case address in a register.
global reg_switch
reg_switch:
    mov eax, [esp+4]
    cmp eax, 3
    ja .def
    mov eax, [reg_cases + eax*4]
    jmp eax
.c0:
    mov eax, 100
    ret
.c1:
    mov eax, 101
    ret
.c2:
    mov eax, 102
    ret
.c3:
    mov eax, 103
    ret
.def:
    mov eax, -1
    ret

; Unoptimised form: the index is spilled to the frame, sub/ja is the bound check, and the index is
; reloaded from the frame before the table read.
global spill_switch
spill_switch:
    push ebp
    mov ebp, esp
    sub esp, 8
    mov eax, [ebp+8]
    mov [ebp-8], eax
    sub eax, 4
    ja .def
    mov eax, [ebp-8]
    mov eax, [spill_cases + eax*4]
    jmp eax
.c0:
    mov dword [ebp-4], 200
    jmp .out
.c1:
    mov dword [ebp-4], 201
    jmp .out
.c2:
    mov dword [ebp-4], 202
    jmp .out
.c3:
    mov dword [ebp-4], 203
    jmp .out
.c4:
    mov dword [ebp-4], 204
    jmp .out
.def:
    mov dword [ebp-4], -2
.out:
    mov eax, [ebp-4]
    mov esp, ebp
    pop ebp
    ret

; Unoptimised gcc form: the bound check on the frame slot, then index * 4 + table read through eax.
global shift_switch
shift_switch:
    push ebp
    mov ebp, esp
    cmp dword [ebp+8], 2
    ja .def
    mov eax, [ebp+8]
    shl eax, 2
    add eax, shift_cases
    mov eax, [eax]
    jmp eax
.c0:
    mov eax, 300
    jmp .out
.c1:
    mov eax, 301
    jmp .out
.c2:
    mov eax, 302
    jmp .out
.def:
    mov eax, -3
.out:
    pop ebp
    ret

; Cases 3 to 6: the lowest case subtracted, then an unsigned compare.
global subcmp_switch
subcmp_switch:
    mov ecx, [esp+4]
    sub ecx, 3
    cmp ecx, 3
    ja .def
    mov edx, [subcmp_cases + ecx*4]
    jmp edx
.c3:
    mov eax, 403
    ret
.c4:
    mov eax, 404
    ret
.c5:
    mov eax, 405
    ret
.c6:
    mov eax, 406
    ret
.def:
    mov eax, -4
    ret

; cmp/jae: the compared value is the number of cases; the table holds more words after it.
global below_switch
below_switch:
    mov ecx, [esp+4]
    cmp ecx, 4
    jae .def
    mov eax, [below_cases + ecx*4]
    jmp eax
.c0:
    mov eax, 500
    ret
.c1:
    mov eax, 501
    ret
.c2:
    mov eax, 502
    ret
.c3:
    mov eax, 503
    ret
.def:
    mov eax, -5
    ret

; The bound check reads the array element that then indexes the table.
global element_switch
element_switch:
    mov edx, [esp+4]
    mov eax, [esp+8]
    cmp dword [edx+eax*4], 2
    ja .def
    mov ecx, [edx+eax*4]
    jmp [element_cases + ecx*4]
.c0:
    mov eax, 600
    ret
.c1:
    mov eax, 601
    ret
.c2:
    mov eax, 602
    ret
.def:
    mov eax, -6
    ret

; Code addresses taken with lea and mov, called through registers: their targets are reached no
; other way.
global address_user
address_user:
    lea eax, [lea_target]
    push 6
    call eax
    add esp, 4
    mov ecx, mov_target
    push eax
    call ecx
    add esp, 4
    ret

global lea_target
lea_target:
    mov eax, [esp+4]
    add eax, 1000
    ret

global mov_target
mov_target:
    mov eax, [esp+4]
    shl eax, 1
    ret

; Reached only through the method table. One byte in, the mov's immediate decodes as
; xor eax, eax; ret: a stored word that points there is no entry.
align 4
global inside_fn
inside_fn:
    mov eax, 0x00C3C031
    add eax, 1
    ret

; Reached only through the method table; its cmp holds a code address as an aligned word inside
; its own code, which is not a stored pointer.
align 4
global scan_fn
scan_fn:
    nop
    nop
    nop
    cmp eax, scan_fn.dead
    sete al
    movzx eax, al
    ret
.dead:
    xor eax, eax
    ret

; gcc: the index checked in a byte register, then zero-extended into the table's index.
global byte_switch
byte_switch:
    movzx eax, byte [esp+4]
    sub al, 3
    cmp al, 2
    ja .def
    movzx eax, al
    jmp [byte_cases + eax*4]
.c0:
    mov eax, 700
    ret
.c1:
    mov eax, 701
    ret
.c2:
    mov eax, 702
    ret
.def:
    mov eax, -7
    ret

; clang: the byte register offset by add, a move between the check and the zero extension; the ja
; repeated as gcc -O1 leaves it.
global byte_add_switch
byte_add_switch:
    mov ecx, [esp+4]
    add cl, 0xF7
    cmp cl, 3
    ja .def
    ja .def
    mov eax, 1
    movzx ecx, cl
    jmp [byte_add_cases + ecx*4]
.c0:
    add eax, 800
    ret
.c1:
    add eax, 801
    ret
.c2:
    add eax, 802
    ret
.c3:
    add eax, 803
    ret
.def:
    mov eax, -8
    ret

; gcc: a byte of memory checked, then loaded into the index.
global mem_byte_switch
mem_byte_switch:
    mov edx, [esp+4]
    mov eax, [esp+8]
    cmp byte [edx+eax], 2
    lea ecx, [eax+1]
    ja .def
    movzx ecx, byte [edx+eax]
    jmp [mem_byte_cases + ecx*4]
.c0:
    mov eax, 900
    ret
.c1:
    mov eax, 901
    ret
.c2:
    mov eax, 902
    ret
.def:
    mov eax, ecx
    ret

; Functions followed by the compilers' alignment fillers up to the next 16 bytes.
align 16
global pad_fn
pad_fn:
    mov eax, [esp+4]
    lea eax, [eax+eax*2]
    ret
.fill:
    db 0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00  ; lea esi, [esi+0]
    nop
global after_pad
after_pad:
    mov eax, [esp+4]
    neg eax
    ret
.fill:
    db 0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00  ; nopw [eax+eax+0]
    times 16 - ($ - after_pad) nop

; Ends with a tail jump over its padding to the function laid out next, which nothing else names.
global tail_first
tail_first:
    mov eax, [esp+4]
    add eax, 7
    jmp strict near tail_next
    db 0x0F, 0x1F, 0x40, 0x00  ; nopl [eax+0]
    times 16 - ($ - tail_first) nop
tail_next:
    lea eax, [eax+eax]
    ret

; A jump to the very next instruction, as unoptimised clang emits it: the same function goes on.
global next_jump
next_jump:
    mov eax, [esp+4]
    jmp .next
.next:
    add eax, 2
    ret
