/* qmt_probe: records where a compiled caller put its arguments (see
 * CallPeer.h) and returns without touching them. */
        .intel_syntax noprefix
        .text
        .globl qmt_probe
        .type qmt_probe, @function
qmt_probe:
        .cfi_startproc
        push rax
        .cfi_adjust_cfa_offset 8
        mov rax, QWORD PTR qmt_regs@GOTPCREL[rip]
        mov [rax], rdi
        mov [rax + 8], rsi
        mov [rax + 16], rdx
        mov [rax + 24], rcx
        mov [rax + 32], r8
        mov [rax + 40], r9
        movq [rax + 48], xmm0
        movq [rax + 56], xmm1
        movq [rax + 64], xmm2
        movq [rax + 72], xmm3
        movq [rax + 80], xmm4
        movq [rax + 88], xmm5
        movq [rax + 96], xmm6
        movq [rax + 104], xmm7
        mov rcx, [rsp]
        mov [rax + 112], rcx
        /* The caller's arguments start above the return address and the
         * saved rax. */
        xor ecx, ecx
1:      mov rdx, [rsp + 16 + rcx]
        mov [rax + 120 + rcx], rdx
        add ecx, 8
        cmp ecx, 64
        jne 1b
        pop rax
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size qmt_probe, .-qmt_probe

        .section .note.GNU-stack,"",@progbits
