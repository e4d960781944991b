/* qm_ccall_invoke(const CCallRegisters* regs, const void* stack,
 *                 uint64_t stackBytes, void* func, CCallReturn* out)
 *
 * The register-loading half of an outbound call (CCallFunc.cpp prepares the
 * images). It copies the stack image (stackBytes, a multiple of 16) to the
 * top of its own stack, so the lowest byte lies at rsp and rsp stays 16-byte
 * aligned at the call; loads xmm0-7 and rdi, rsi, rdx, rcx, r8, r9 from the
 * images; sets al to the number of vector registers used (variadic callees
 * read it); calls; and stores rax, rdx, xmm0 and xmm1 for the caller to pick
 * from by the return kind. rbx, r12 and r13 (callee-saved) carry regs, out
 * and func across the copy and the call.
 *
 * Offsets of CCallRegisters: gp[6] at 0, sse[8] at 48, sseCount at 112;
 * of CCallReturn: rax 0, rdx 8, xmm0 16, xmm1 24 (checked in CCallFunc.cpp). */
        .intel_syntax noprefix
        .text
        .globl qm_ccall_invoke
        .hidden qm_ccall_invoke
        .type qm_ccall_invoke, @function
qm_ccall_invoke:
        .cfi_startproc
        push rbp
        .cfi_def_cfa_offset 16
        .cfi_offset rbp, -16
        mov rbp, rsp
        .cfi_def_cfa_register rbp
        push rbx
        push r12
        push r13
        push r14
        .cfi_offset rbx, -24
        .cfi_offset r12, -32
        .cfi_offset r13, -40
        .cfi_offset r14, -48
        mov rbx, rdi
        mov r12, r8
        mov r13, rcx

        sub rsp, rdx
        mov rdi, rsp
        mov rcx, rdx
        cld
        rep movsb

        movq xmm0, QWORD PTR [rbx + 48]
        movq xmm1, QWORD PTR [rbx + 56]
        movq xmm2, QWORD PTR [rbx + 64]
        movq xmm3, QWORD PTR [rbx + 72]
        movq xmm4, QWORD PTR [rbx + 80]
        movq xmm5, QWORD PTR [rbx + 88]
        movq xmm6, QWORD PTR [rbx + 96]
        movq xmm7, QWORD PTR [rbx + 104]
        mov rdi, [rbx]
        mov rsi, [rbx + 8]
        mov rdx, [rbx + 16]
        mov rcx, [rbx + 24]
        mov r8, [rbx + 32]
        mov r9, [rbx + 40]
        mov rax, [rbx + 112]
        call r13

        mov [r12], rax
        mov [r12 + 8], rdx
        movq QWORD PTR [r12 + 16], xmm0
        movq QWORD PTR [r12 + 24], xmm1

        lea rsp, [rbp - 32]
        pop r14
        pop r13
        pop r12
        pop rbx
        pop rbp
        .cfi_def_cfa rsp, 8
        ret
        .cfi_endproc
        .size qm_ccall_invoke, .-qm_ccall_invoke

/* The routine needs no executable stack; without this note the linker would
 * mark every library that links it as needing one. */
        .section .note.GNU-stack,"",@progbits
