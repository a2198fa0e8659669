/* Enters guest code with the registers of guest_in and comes back through the guest's own ret:
   the return address on the guest stack points at guest_return. Results go to guest_out. */
        .text
        .globl run_guest
run_guest:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl %esp, host_esp
        movw guest_fs, %ax
        movw %ax, %fs
        movl guest_in+28, %esp
        movl guest_in+0, %eax
        movl guest_in+4, %ebx
        movl guest_in+8, %ecx
        movl guest_in+12, %edx
        movl guest_in+16, %esi
        movl guest_in+20, %edi
        movl guest_in+24, %ebp
        jmp *guest_target
        .globl guest_return
guest_return:
        /* Flags first, as setcc results, before anything else changes them. */
        setc guest_flags+0
        setp guest_flags+1
        setz guest_flags+2
        sets guest_flags+3
        seto guest_flags+4
        movl %eax, guest_out+0
        movl %ebx, guest_out+4
        movl %ecx, guest_out+8
        movl %edx, guest_out+12
        movl %esi, guest_out+16
        movl %edi, guest_out+20
        movl %ebp, guest_out+24
        movl %esp, guest_out+28
        movl host_esp, %esp
        xorl %eax, %eax
        movw %ax, %fs
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
        .section .note.GNU-stack,"",@progbits
